// SOCKS5 client exchange (RFC 1928), with user name and password authentication (RFC 1929).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/hostport.hpp"
#include "net/transport.hpp"

namespace pc {

// SOCKS5 exchange (greeting, optional user/password authentication, connect request and
// reply) over an open connection to the proxy. `proxyAddress` is the proxy's host:port as
// written in its URL; it only appears in error texts.
struct SOCKS5Credentials {
    std::string username;
    std::string password;
};
Status socks5Handshake(Transport& proxyConnection, std::string_view proxyAddress,
                       const SOCKS5Credentials& credentials, const HostPort& target);

}  // namespace pc
