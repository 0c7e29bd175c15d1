// Secrets in URLs: the query keys that name them, where they stand in a URL's text, and the
// mask shown in their place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pc {

// The query keys of the device's credentials: the WebSocket token and the branch API key.
inline constexpr std::string_view tokenKey = "token";
inline constexpr std::string_view apiKeyKey = "branch_api_key";

// What a log line or an error shows in place of a secret.
inline constexpr std::string_view secretMask = "xxxxx";

// Whether a query key, as written or once unescaped, names a secret (tokenKey or apiKeyKey).
bool isSecretQueryKey(std::string_view key);

// A byte range [first, second) of a text.
using TextSpan = std::pair<size_t, size_t>;

// The ranges of a URL text that may hold a secret: a user-info password and the values of
// secret query pieces, sorted, possibly overlapping. Each covers at least what a parser would
// take for that secret, so a malformed value cannot slip a piece of it past the mask.
// `parses` says whether `text` parses as a URL: in one that does not, the password may reach
// as far as the last "@".
std::vector<TextSpan> secretSpans(std::string_view text, bool parses);

// The first `limit` bytes of `text` with every range of `spans` (sorted) shown as secretMask.
std::string maskSpans(std::string_view text, size_t limit, const std::vector<TextSpan>& spans);

}  // namespace pc
