/*
 * Gives the URL accessors and text helpers direct bodies: hostname, escapedPath, the escaping and
 * the redaction helpers return their input as it is, port and the rendering and query helpers give
 * empty values, and parseURL always fails.
 */
#include "url.hpp"

namespace pc {
// Placeholder bodies; replaced by the real parser.
std::string URL::hostname() const { return host; }
std::string URL::port() const { return {}; }
std::string URL::escapedPath() const { return path; }
// An empty path becomes "/", since a request line needs a target.
std::string URL::requestTarget() const { return path.empty() ? "/" : path; }
Result<URL> parseURL(std::string_view) { return fail("url: not implemented"); }
std::string renderURL(const URL&) { return {}; }
Query parseQuery(std::string_view) { return {}; }
std::string encodeQuery(const Query&) { return {}; }
std::string queryEscape(std::string_view s) { return std::string(s); }
std::string redactedURL(const URL& u) { return renderURL(u); }
std::string redactURLText(std::string_view text) { return std::string(text); }
}  // namespace pc
