#include "app/runloop.hpp"

#include "app/cycle.hpp"

namespace pc {

void waitUnlessStopped(const Waiter& waiter, Nanoseconds delay) {
    (void)waiter.wait(std::span<pollfd>(), Deadline::after(delay), true);
}

void runLoop(const Settings& settings, const Waiter& waiter, Logger& logger,
             RunLoopParts parts) {
    if (!parts.cycle)
        parts.cycle = [&] { return connectAndRead(settings, waiter, logger); };
    if (!parts.wait) parts.wait = [&](Nanoseconds d) { waitUnlessStopped(waiter, d); };

    const std::string prefix = "[" + settings.clientName + "] ";
    // Never reset: a link that stayed up for hours does not earn a quick retry.
    Nanoseconds retryDelay = firstRetryDelay;
    for (;;) {
        if (waiter.stopRequested()) {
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
