// Cryptographic random bytes for handshake and masking keys.
#pragma once

#include <span>

#include "base/error.hpp"

namespace pc {

// Fills `out` from the kernel's cryptographic random source. Fails with "random source: CAUSE"
// only when the kernel cannot give any.
Status randomBytes(std::span<unsigned char> out);

}  // namespace pc
