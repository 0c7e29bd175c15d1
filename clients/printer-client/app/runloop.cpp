#include "app/runloop.hpp"

#include <poll.h>

#include <cerrno>

#include "app/cycle.hpp"

namespace pc {

void waitUnlessStopped(const StopRequest& stop, Nanoseconds delay) {
    auto end = std::chrono::steady_clock::now() + delay;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || stop.requested()) return;
        pollfd p{stop.wakeFD(), POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0) return;
        if (r < 0 && errno != EINTR) return;
    }
}

void runLoop(const Settings& settings, const StopRequest& stop, Logger& logger,
             RunLoopParts parts) {
    if (!parts.cycle)
        parts.cycle = [&] { return connectAndRead(settings, stop, logger); };
    if (!parts.wait) parts.wait = [&](Nanoseconds d) { waitUnlessStopped(stop, d); };

    const std::string prefix = "[" + settings.clientName + "] ";
    // Never reset: a link that stayed up for hours does not earn a quick retry.
    Nanoseconds retryDelay = firstRetryDelay;
    for (;;) {
        if (stop.requested()) {
            logger.log({prefix, "exiting"});
            return;
        }
        if (auto status = parts.cycle(); !status)
            logger.log({prefix, "disconnected: ", status.error().text});
        parts.wait(retryDelay);
        if (retryDelay < retryDelayThreshold) retryDelay *= 2;
    }
}

}  // namespace pc
