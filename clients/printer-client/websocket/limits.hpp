// How much of the server's data the link takes at once; what bounds the memory behind it.
#pragma once

#include <cstddef>

namespace pc {

// Largest message, on the wire and after inflating.
inline constexpr size_t messageLimit = 64 * 1024 * 1024;

}  // namespace pc
