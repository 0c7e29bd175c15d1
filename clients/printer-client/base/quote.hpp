// %q quoting: a text in double quotes with backslash escapes.
#pragma once

#include <string>
#include <string_view>

namespace pc {

// Double-quoted form of `s`: \" and \\ escaped, \a \b \f \n \r \t \v for those controls,
// \xNN for other control bytes and for bytes that are not part of valid UTF-8, \uNNNN for
// code points that are not printable; printable UTF-8 is kept as it is.
std::string quote(std::string_view s);

}  // namespace pc
