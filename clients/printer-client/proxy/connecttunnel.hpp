// HTTP CONNECT tunnel: one request to the proxy, one answer read through a throw-away buffer.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "http/url.hpp"
#include "net/hostport.hpp"
#include "net/transport.hpp"

namespace pc {

// HTTP CONNECT over an open connection to the proxy: writes the request, reads the answer
// through a buffer of its own (dropped afterwards). Succeeds on status 200.
Status connectHandshake(Transport& proxyConnection, const URL& proxy, const HostPort& target);

}  // namespace pc
