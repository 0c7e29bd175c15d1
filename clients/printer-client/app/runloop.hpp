// The run loop: one connection cycle after another, a doubling wait between them.
#pragma once

#include <chrono>
#include <functional>

#include "app/linkreport.hpp"
#include "app/log.hpp"
#include "app/settings.hpp"
#include "base/error.hpp"
#include "base/wait.hpp"

namespace pc {

using Nanoseconds = std::chrono::nanoseconds;

inline constexpr Nanoseconds firstRetryDelay = std::chrono::seconds(1);
inline constexpr Nanoseconds retryDelayThreshold = std::chrono::seconds(10);

// Waits `delay`, or less when the stop request of `waiter` comes first; its chores go on.
void waitUnlessStopped(const Waiter& waiter, Nanoseconds delay);

struct RunLoopParts {
    // One connection cycle; connectAndRead with the Settings by default.
    std::function<Status()> cycle;
    // The back-off wait; waitUnlessStopped by default.
    std::function<void(Nanoseconds)> wait;
    // Told of every attempt, failure and the stop (and passed to the cycle); none by default.
    LinkReport* report = nullptr;
};

// Runs cycles until the stop request is seen at the top of the loop, logging each error as
// "[name] disconnected: ERROR" and finally "[name] exiting".
void runLoop(const Settings& settings, const Waiter& waiter, Logger& logger,
             RunLoopParts parts = {});

}  // namespace pc
