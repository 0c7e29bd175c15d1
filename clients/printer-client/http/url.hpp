// URLs: parse, render, query read and encode, secret masking for log lines.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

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

// Parses a server URL. Error text: `parse "VALUE": REASON`.
Result<URL> parseURL(std::string_view text);

// Renders the URL as text (scheme, authority, escaped path, query, fragment).
std::string renderURL(const URL& u);

// Query multimap: keys in ascending byte order, values in the order read.
using Query = std::map<std::string, std::vector<std::string>>;

// Reads a raw query; unreadable pieces (";" inside, bad "%") are dropped silently.
Query parseQuery(std::string_view rawQuery);

// key=value pairs joined by "&", keys sorted, escaped as form values ("+" for a space).
std::string encodeQuery(const Query& q);

// Query escaping of one key or value.
std::string queryEscape(std::string_view s);

// The URL text with every non-empty `token` and `branch_api_key` value and a user-info
// password shown as "xxxxx", and the fragment too when it holds a piece of one, for log lines.
std::string redactedURL(const URL& u);

// The same masking on a raw URL text that may not parse (error messages).
std::string redactURLText(std::string_view text);

// Whether a query key, as written or once unescaped, names a secret: "token" or
// "branch_api_key". Their values are masked in log lines and error texts.
bool isSecretQueryKey(std::string_view key);

// Byte ranges [first, second) of a raw URL text that may hold a secret: a user-info password
// and the values of token and branch_api_key query pieces, sorted, possibly overlapping.
// In a text that does not parse, the password runs from the first ":" after "//" to the last
// "@", "/" and all: an unescaped "/" in it may be what broke the text. The parse errors
// mask the same ranges.
std::vector<std::pair<size_t, size_t>> urlSecretSpans(std::string_view text);

}  // namespace pc
