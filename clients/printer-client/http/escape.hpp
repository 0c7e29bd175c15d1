// Percent-escaping for the parts of a URL, each with the bytes it tolerates.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pc {

// Which part of a URL a text belongs to.
enum class URLPart { path, host, zone, userPassword, queryComponent, fragment };

// Whether byte `c` must be written as %XX in `part`.
bool shouldEscape(unsigned char c, URLPart part);

// `s` with every byte that `part` cannot hold as %XX (upper-case hex), a space as "+" in a
// query component.
std::string escape(std::string_view s, URLPart part);

// What unescape() refused: the offending text, a view into its input.
struct EscapeError {
    enum class Kind {
        badEscape,         // "%" without two hex digits, or an escape the part may not use
        badHostCharacter,  // a byte a host name may not hold
    } kind;
    std::string_view text;
};
using Unescaped = std::expected<std::string, EscapeError>;

// Undoes %XX escapes (and "+" in query components), checking what `part` allows.
Unescaped unescape(std::string_view s, URLPart part);

// Whether `s` is written the way an escaped text of `part` may be written, so that it can go
// out as it stands.
bool validEncoded(std::string_view s, URLPart part);

// The written form worth keeping: `written` when it is valid and differs from what escaping
// the decoded text would give, else empty.
std::string rawForm(std::string_view written, const std::string& decoded, URLPart part);

}  // namespace pc
