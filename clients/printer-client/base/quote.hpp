// %q quoting: a text in double quotes with backslash escapes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pc {

// Double-quoted form of `s`: \" and \\ escaped, \a \b \f \n \r \t \v for those controls,
// \xNN for other control bytes and for bytes that are not part of valid UTF-8, \uNNNN for
// code points that are not printable; printable UTF-8 is kept as it is.
std::string quote(std::string_view s);

// `text` in at most `limit` bytes (a limit below 5 counts as 5, room for `"..."`): as it is
// when `plainAllowed`, nothing in it needs an escape and it fits; else quote(text), cut short
// where that does not fit. A cut falls between two pieces of the quoted text (escape sequences
// or UTF-8 characters, never inside one) and ends in `..."`: the result is always valid UTF-8
// on one line.
std::string quoteWithin(std::string_view text, size_t limit, bool plainAllowed);

}  // namespace pc
