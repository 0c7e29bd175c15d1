// Strict UTF-8 decoding: no overlong forms, no surrogates, nothing past U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pc {

// Length of the valid UTF-8 sequence that starts at s[i] (i < s.size()) and its code point in
// `cp`, or 0 when the bytes there are not valid UTF-8 (cp is then unspecified).
size_t decodeUTF8(std::string_view s, size_t i, uint32_t& cp);

// Whether the whole of `s` is valid UTF-8.
bool validUTF8(std::string_view s);

}  // namespace pc
