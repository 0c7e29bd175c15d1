// What the client sets on a TCP socket and reads back from the kernel: keep-alive with a user
// timeout to match, and the sending side's acknowledgement counters.
#pragma once

#include <chrono>
#include <optional>

#include "net/ackwatch.hpp"

namespace pc {

// Turns keep-alive on for `fd`, probing after `interval` of silence and every `interval` then,
// with the system's probe count but at least one; and sets a user timeout of the detection
// time, so that a link dying with bytes unacknowledged ends as soon as an idle one. Failures
// are left alone: keep-alive only shortens how long a vanished peer goes unseen.
void enableKeepAlive(int fd, std::chrono::seconds interval);

// How long `fd`'s peer may be silent before the kernel gives it up: `interval` + `interval` x
// the socket's probe count; nothing when the count cannot be read.
std::optional<std::chrono::seconds> detectionTime(int fd, std::chrono::seconds interval);

// What the kernel tells of `fd`'s sending side; nothing where it tells nothing (not TCP).
std::optional<AckReading> readAcks(int fd);

// The user timeout of `fd` (TCP_USER_TIMEOUT); zero when it has none or is not TCP.
std::chrono::milliseconds userTimeout(int fd);

}  // namespace pc
