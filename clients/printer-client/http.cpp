#include "http.hpp"

namespace pc {
// Placeholder; replaced by the real response reader.
std::vector<std::string_view> HTTPResponse::values(std::string_view) const { return {}; }
Result<HTTPResponse> readResponse(BufferedReader&, Transport&) { return fail("not implemented"); }
}  // namespace pc
