// The name and version this client gives itself on the wire.
#pragma once

#include <string_view>

namespace pc {

// The User-Agent of every request and CONNECT.
std::string_view userAgent();

}  // namespace pc
