// The watch a link keeps on a server it reaches through a proxy tunnel. TCP keep-alive and the
// user timeout see only the hop to the proxy, whose kernel answers for a server that has gone,
// so the link itself pings the server when it has been quiet and gives up on it in the time the
// kernel would give up on a direct peer. Pure timing rule: no clock, no I/O.
#pragma once

#include <chrono>
#include <optional>

#include "base/deadline.hpp"
#include "base/error.hpp"

namespace pc {

// A link through a proxy uses the keep-alive times of its connection to the proxy, so that it
// notices a vanished server as fast as the kernel notices a vanished direct peer.
struct KeepAliveWatch {
    std::chrono::milliseconds interval;   // silence before a ping, and between pings
    std::chrono::milliseconds detection;  // silence after which the server counts as gone
};

// What the link does next.
struct KeepAliveStep {
    enum class Action {
        wait,  // read on until `until`, then ask again
        ping,  // send a ping now, then ask again
        dead,  // nothing has arrived for the detection time: fail the link
    };
    Action action = Action::wait;
    Deadline::Clock::time_point until{};
};

// The rule at `now`, given when anything last arrived from the server and when the link last
// sent a ping (none yet: nullopt). The first ping is due one interval after the last arrival,
// each further one an interval after the one before while nothing arrives; the link is dead
// once the detection time has passed since the last arrival, even when a ping is due as well.
KeepAliveStep keepAliveStep(const KeepAliveWatch& watch, Deadline::Clock::time_point lastArrival,
                            std::optional<Deadline::Clock::time_point> lastPing,
                            Deadline::Clock::time_point now);

// "websocket: nothing received from the server through the proxy for <detection>", detection
// in whole seconds ("30 s") or else milliseconds ("250 ms"); ErrorKind::timeout.
Error silentServerError(std::chrono::milliseconds detection);

}  // namespace pc
