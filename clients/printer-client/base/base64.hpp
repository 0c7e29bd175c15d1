// Base64 in the standard alphabet with padding (RFC 4648 section 4).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pc {

// The base64 text of `data`.
std::string base64(std::span<const unsigned char> data);
std::string base64(std::string_view data);

}  // namespace pc
