// URLs: the parsed form, parsing and rendering (the query, escaping and secrets have files of
// their own).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "http/query.hpp"
#include "http/secrets.hpp"

namespace pc {

struct URL {
    std::string scheme;    // small letters
    std::string opaque;    // the part after "scheme:" when no "//" follows
    std::string username;  // decoded
    std::string password;  // decoded
    bool hasUserInfo = false;
    bool hasPassword = false;
    std::string host;      // as written, "[::1]" with brackets, may carry ":port"
    std::string path;      // decoded
    std::string rawPath;   // the path's own encoding when it was validly percent-encoded
    std::string rawQuery;  // without "?"
    bool forceQuery = false;  // a lone "?" with nothing after it was written
    std::string fragment;  // decoded, without "#"
    std::string rawFragment;  // the fragment's own encoding when it was validly percent-encoded
    // The fragment as written overlaps a secret: a "#" inside a token, API key or password
    // value makes the rest look like a fragment, yet the argument scrub and the parse errors
    // take it for part of the value, so it is never shown.
    bool fragmentHoldsSecret = false;

    std::string hostname() const;  // host without port and without IPv6 brackets
    std::string port() const;      // port digits or empty
    // The path as it goes on the wire: rawPath when it still decodes to path, else escaped.
    std::string escapedPath() const;
    // The fragment as it is shown: rawFragment when it still decodes to fragment, else escaped.
    std::string escapedFragment() const;
    // Escaped path ("/" when empty; the opaque part instead for opaque URLs) + "?" + rawQuery
    // when set. Never the fragment.
    std::string requestTarget() const;

    bool operator==(const URL&) const = default;
};

// Parses a server URL. Error text: `parse "VALUE": REASON`, with every secret of VALUE (and of
// a REASON that quotes a piece of one) shown as "xxxxx".
Result<URL> parseURL(std::string_view text);

// Renders the URL as text (scheme, authority, escaped path, query, fragment).
std::string renderURL(const URL& u);

// The URL text with every non-empty `token` and `branch_api_key` value and a user-info
// password shown as "xxxxx", and the fragment too when it holds a piece of one, for log lines.
std::string redactedURL(const URL& u);

// The byte ranges of a URL text (a server URL as given, parsed or not) that hold secrets, as
// secretSpans() finds them for a text that does or does not parse.
std::vector<TextSpan> urlSecretSpans(std::string_view text);

}  // namespace pc
