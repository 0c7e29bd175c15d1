/*
 * Decides, from when the server last sent anything and when the link last pinged, whether a
 * proxied link waits, pings or gives up, and words the error for a silent server.
 */
#include "websocket/keepalive.hpp"

#include "base/timetext.hpp"
#include "websocket/frame.hpp"

#include <algorithm>
#include <string>

namespace pc {

KeepAliveStep keepAliveStep(const KeepAliveWatch& watch, Deadline::Clock::time_point lastArrival,
                            std::optional<Deadline::Clock::time_point> lastPing,
                            Deadline::Clock::time_point now) {
    using Action = KeepAliveStep::Action;
    // Death is checked before the ping, so a due ping never delays failure: with arrival at 0 s,
    // interval 10 s, detection 30 s and now 35 s, the result is dead.
    const auto deadAt = lastArrival + watch.detection;
    if (now >= deadAt) return {Action::dead, deadAt};
    // A ping sent before the last arrival was answered (or overtaken): the count starts anew.
    const auto pingAt = lastPing && *lastPing >= lastArrival ? *lastPing + watch.interval
                                                             : lastArrival + watch.interval;
    if (now >= pingAt) return {Action::ping, now};
    // Reading until the earlier of the two times lets the caller ask again before either moment
    // passes.
    return {Action::wait, std::min(pingAt, deadAt)};
}

Error silentServerError(std::chrono::milliseconds detection) {
    return websocketError("nothing received from the server through the proxy for " + durationText(detection),
                          ErrorKind::timeout);
}

}  // namespace pc
