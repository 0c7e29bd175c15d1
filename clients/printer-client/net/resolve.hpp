// Name lookups for the TCP connector: the system resolver, bounded by the deadline and the
// stop although it cannot be interrupted.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/wait.hpp"

namespace pc {

// One address to connect to.
struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
    int family() const { return address.ss_family; }
    // "ip:port", as the dial's errors name it.
    std::string text() const;
};

// The IPv4 and IPv6 stream addresses of host:port (a name or an IP literal; the port decimal),
// in the resolver's order; at least one. An IP literal is answered at once. A name goes to
// getaddrinfo on a thread of its own, which the wait gives up on at the deadline
// ("dial tcp: lookup HOST: i/o timeout", ErrorKind::timeout) or the stop (ErrorKind::stopped).
// A lookup given up on is left to finish: the process has at most one such thread. A later
// resolve of the same name waits for that lookup's answer; one of another name waits for it to
// end first. Errors: "dial tcp: lookup HOST: no such host", and the resolver's own reasons.
Result<std::vector<Endpoint>> resolve(const std::string& host, const std::string& port,
                                      Deadline deadline, const Waiter& waiter);

}  // namespace pc
