// TCP connector: system resolver bounded by the deadline, family fallback, keep-alive, and
// the plain socket transport.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "net/hostport.hpp"
#include "net/transport.hpp"

namespace pc {

// Connects to target.host:target.port (a name, an IPv4 or an IPv6 literal, brackets
// allowed; the port decimal). Errors: "dial tcp: lookup HOST: no such host", "dial tcp ADDR: connect:
// connection refused", "dial tcp ADDR: i/o timeout". The transport has TCP keep-alive on
// (15 s idle, 15 s interval, the system's probe count), a user timeout of the keep-alive
// detection time (15 s + 15 s x probe count) and no deadlines set.
Result<std::unique_ptr<Transport>> dialTCP(const HostPort& target, Deadline deadline);

// Keep-alive idle time and probe interval of every connection dialTCP makes.
inline constexpr std::chrono::seconds keepAliveInterval{15};

// The keep-alive detection time of a connection dialTCP made: keepAliveInterval + keepAliveInterval
// x its probe count (the system's setting when it was made). nullopt when `connection` is not a
// TCP socket or the count cannot be read.
std::optional<std::chrono::seconds> keepAliveDetectionTime(const Transport& connection);

}  // namespace pc
