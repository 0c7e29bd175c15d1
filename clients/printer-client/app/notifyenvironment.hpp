// The service manager's variables, which tell a service where and how to notify it; they are
// its protocol, not settings of the client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace pc {

// The longest watchdog period the client keeps: half of it, in the steady clock's units and
// added to any time of its life, still fits the clock. No manager asks for 73 years.
inline constexpr std::chrono::microseconds longestWatchdog =
    std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::duration::max() / 4);

struct ServiceManagerEnvironment {
    std::string notifySocket;              // NOTIFY_SOCKET; empty: nobody listens
    std::chrono::microseconds watchdog{0};  // WATCHDOG_USEC, when meant for us; 0: no watchdog

    // From the variables' values (nullptr: unset) for the process `self`. An empty
    // NOTIFY_SOCKET counts as unset. WATCHDOG_USEC counts when it is a positive decimal number
    // (held to longestWatchdog) and WATCHDOG_PID is unset or names `self`: a watchdog meant for
    // another process (the variables inherited through a shell, say) is not ours to feed.
    static ServiceManagerEnvironment from(const char* notifySocket, const char* watchdogUSec,
                                          const char* watchdogPID, pid_t self);
    // The same with this process's environment, read now.
    static ServiceManagerEnvironment fromProcess();
};

}  // namespace pc
