// Tunnels through the chosen proxy: dial it, then CONNECT or SOCKS5 over the connection.
#pragma once

#include <memory>
#include <string_view>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/wait.hpp"
#include "http/url.hpp"
#include "net/hostport.hpp"
#include "net/tcp.hpp"
#include "net/transport.hpp"

namespace pc {

// Connects to the proxy and opens a tunnel to `target` through it (CONNECT for "http", SOCKS5
// for "socks5"). The target's host is as it goes on the wire (IDNA ASCII form, IPv6 without
// brackets). The returned connection (to the proxy, its keep-alive detection time the proxy
// hop's) still carries `deadline` as its read and write deadline and waits through `waiter`;
// on failure the connection to the proxy is closed.
Result<TCPConnection> dialThroughProxy(const URL& proxy, const HostPort& target, Deadline deadline,
                                       const Waiter& waiter);

}  // namespace pc
