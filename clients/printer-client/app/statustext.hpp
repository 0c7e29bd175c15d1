// The status line the service manager shows for the client (systemctl status): the link's
// state in the operator's words.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

namespace pc {

// The link's state as the status line shows it. Times are the wall clock's.
struct LinkState {
    enum class Phase { connecting, connected, disconnected, stopping };
    Phase phase = Phase::connecting;
    unsigned long attempt = 0;        // connecting
    std::string shownURL;             // connected: secrets already masked
    std::time_t since = 0;            // connected: when it opened; disconnected: when it failed
    unsigned long long messages = 0;  // connected
    std::time_t lastMessage = 0;      // connected, once messages > 0
    std::string reason;               // disconnected: the error's text, outside text included
    std::time_t nextAttempt = 0;      // disconnected
};

// The most bytes a status text takes (the service manager drops a datagram past 4 KiB).
inline constexpr size_t statusLimit = 1024;

// The status line of `state`, e.g. "connecting (attempt 3)", times in the log's form, local.
// Always one line of valid UTF-8, at most statusLimit bytes: the reason is quoted (escapes
// for line feeds, controls, bytes that are not UTF-8), and so is a URL that needs it; each is
// cut short, marked with "...", where it would not fit.
std::string statusText(const LinkState& state);

}  // namespace pc
