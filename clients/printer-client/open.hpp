// Opening a link: handshake request, proxy, TCP, TLS, answer checks, extension answer.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "error.hpp"
#include "link.hpp"
#include "url.hpp"

namespace pc {

inline constexpr std::chrono::seconds handshakeTimeLimit{45};

// The User-Agent of every request and CONNECT.
std::string_view userAgent();

// Opens a link to `url` (ws or wss), the whole open bounded by `timeLimit` from the moment
// the request is composed. On failure nothing stays open and the error text is the
// disconnect reason.
Result<Link> openLink(std::string_view url,
                      std::chrono::milliseconds timeLimit = handshakeTimeLimit);

}  // namespace pc
