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
    LinkReport& report = parts.report ? *parts.report : silentLinkReport();
    if (!parts.cycle)
        parts.cycle = [&] { return connectAndRead(settings, stop, logger, report); };
    if (!parts.wait) parts.wait = [&](Nanoseconds d) { waitUnlessStopped(stop, d); };

    const std::string prefix = "[" + settings.clientName + "] ";
    // Never reset: a link that stayed up for hours does not earn a quick retry.
    Nanoseconds retryDelay = firstRetryDelay;
    for (unsigned long attempt = 1;; ++attempt) {
        if (stop.requested()) {
            report.stopping();
            logger.log({prefix, "exiting"});
            return;
        }
        report.connecting(attempt);
        if (auto status = parts.cycle(); !status) {
            logger.log({prefix, "disconnected: ", status.error().text});
            report.disconnected(status.error().text, retryDelay);
        }
        parts.wait(retryDelay);
        if (retryDelay < retryDelayThreshold) retryDelay *= 2;
    }
}

}  // namespace pc
