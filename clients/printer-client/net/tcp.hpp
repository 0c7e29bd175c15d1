// TCP connector: system resolver bounded by the deadline, family fallback, keep-alive, and
// the plain socket transport.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/wait.hpp"
#include "net/hostport.hpp"
#include "net/transport.hpp"

namespace pc {

// Keep-alive idle time and probe interval of every connection dialTCP makes.
inline constexpr std::chrono::seconds keepAliveInterval{15};

// A connection dialTCP made, with what the layers above must know of it.
struct TCPConnection {
    std::unique_ptr<Transport> transport;
    // How long its peer may be silent before the kernel gives it up: keepAliveInterval +
    // keepAliveInterval x the connection's probe count (the system's setting when it was made,
    // at least 1; Linux's default of 9 where it cannot be read).
    std::chrono::seconds keepAliveDetection{};
};

// Connects to target.host:target.port (a name, an IPv4 or an IPv6 literal; the port decimal).
// Errors: "dial tcp: lookup HOST: no such host", "dial tcp ADDR: connect: connection refused",
// "dial tcp ADDR: i/o timeout"; ErrorKind::stopped when the stop request of `waiter` ends it, in
// whichever step. The transport has TCP keep-alive on (15 s idle, 15 s interval, the system's
// probe count but at least one), a user timeout of the keep-alive detection time, no deadlines
// set, and waits through `waiter`.
//
// The name lookup is the system's (getaddrinfo), which cannot be interrupted: a lookup given up
// on is left to finish on a thread of its own, and the process has at most one such thread. A
// later dial of the same name waits for that lookup's answer; a dial of another name waits for it
// to end first.
Result<TCPConnection> dialTCP(const HostPort& target, Deadline deadline, const Waiter& waiter);

}  // namespace pc
