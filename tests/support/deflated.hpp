// Test support: payloads compressed as a permessage-deflate sender compresses them, for the
// link's and the inflater's tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pctest {

// `text` as one compressed message: raw DEFLATE, sync flush, the trailing 00 00 FF FF stripped.
std::string deflatedMessage(std::string_view text);

// `megabytes` MiB of zeros compressed the same way: a few hundred bytes per MiB.
std::string deflatedZeros(size_t megabytes);

}  // namespace pctest
