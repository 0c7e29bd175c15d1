/*
 * Runs one connect-and-read cycle after another until a stop is requested, logging each lost link
 * and reporting it, then waiting a delay that doubles between attempts; the stop is checked only
 * at the top of each attempt.
 */
#include "app/runloop.hpp"

#include "app/cycle.hpp"

namespace pc {

// The wait's result is dropped: a stop that ends it early is noticed by runLoop's check at the
// start of the next attempt.
void waitUnlessStopped(const Waiter& waiter, Nanoseconds delay) {
    (void)waiter.wait(std::span<pollfd>(), Deadline::after(delay), OnStop::endWait());
}

void runLoop(const Settings& settings, const Waiter& waiter, Logger& logger,
             RunLoopParts parts) {
    LinkReport& report = parts.report ? *parts.report : silentLinkReport();
    if (!parts.cycle)
        parts.cycle = [&] { return connectAndRead(settings, waiter, logger, report); };
    if (!parts.wait) parts.wait = [&](Nanoseconds d) { waitUnlessStopped(waiter, d); };

    const std::string prefix = "[" + settings.clientName + "] ";
    // Never reset: a link that stayed up for hours does not earn a quick retry.
    Nanoseconds retryDelay = firstRetryDelay;
    for (unsigned long attempt = 1;; ++attempt) {
        if (waiter.stopRequested()) {
            report.stopping();
            logger.log(Priority::info, {prefix, "exiting"});
            return;
        }
        report.connecting(attempt);
        if (auto status = parts.cycle(); !status) {
            logger.log(Priority::warning, {prefix, "disconnected: ", status.error().text});
            report.disconnected(status.error().text, retryDelay);
        }
        parts.wait(retryDelay);
        // A delay just under the threshold still doubles once, so the final delay can reach nearly
        // twice the threshold.
        if (retryDelay < retryDelayThreshold) retryDelay *= 2;
    }
}

}  // namespace pc
