// The proxy tunnels' own error texts, all beginning "proxy: ".
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace pc {

// "proxy: " + message.
Error proxyError(std::string_view message);

// "proxy: SOCKS5 proxy at <proxy> <message>": what the SOCKS5 proxy answered.
Error socks5Error(std::string_view proxy, std::string_view message);

// "proxy: failed to <verb> <what> to|from SOCKS5 proxy at <proxy>: <cause>", "to" after the
// verb "write", "from" after "read": an exchange with the SOCKS5 proxy that did not happen.
Error socks5TransferError(std::string_view verb, std::string_view what, std::string_view proxy,
                          std::string_view cause);

// "proxy: got unknown address type <type> from SOCKS5 proxy at <proxy>".
Error socks5AddressTypeError(int type, std::string_view proxy);

}  // namespace pc
