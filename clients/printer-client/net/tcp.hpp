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
#include "base/wait.hpp"
#include "net/hostport.hpp"
#include "net/transport.hpp"

namespace pc {

// Connects to target.host:target.port (a name, an IPv4 or an IPv6 literal, brackets
// allowed; the port decimal). Errors: "dial tcp: lookup HOST: no such host", "dial tcp ADDR: connect:
// connection refused", "dial tcp ADDR: i/o timeout"; ErrorKind::stopped when the stop request of
// `waiter` ends it, in whichever step. The transport has TCP keep-alive on (15 s idle, 15 s
// interval, the system's probe count), a user timeout of the keep-alive detection time
// (15 s + 15 s x probe count), no deadlines set, and waits through `waiter`.
//
// The name lookup is the system's (getaddrinfo), which cannot be interrupted: a lookup given up
// on is left to finish on a thread of its own, and the process has at most one such thread. A
// later dial of the same name waits for that lookup's answer; a dial of another name waits for it
// to end first.
Result<std::unique_ptr<Transport>> dialTCP(const HostPort& target, Deadline deadline,
                                           const Waiter& waiter = Waiter::plain());

// Keep-alive idle time and probe interval of every connection dialTCP makes.
inline constexpr std::chrono::seconds keepAliveInterval{15};

// The keep-alive detection time of a connection dialTCP made: keepAliveInterval + keepAliveInterval
// x its probe count (the system's setting when it was made). nullopt when `connection` is not a
// TCP socket or the count cannot be read.
std::optional<std::chrono::seconds> keepAliveDetectionTime(const Transport& connection);

}  // namespace pc
