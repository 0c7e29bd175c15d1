#include "app/notifyenvironment.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace pc {
namespace {

// A decimal number and nothing else; nullopt for anything else, overflow included.
template <class Number>
std::optional<Number> decimal(const char* text) {
    if (!text || !*text) return std::nullopt;
    std::string_view s(text);
    if (s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    Number value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// WATCHDOG_USEC as a period: a positive decimal number, held to longestWatchdog (a number too
// long for any integer included), so that no arithmetic on it can overflow.
std::optional<std::chrono::microseconds> watchdogPeriod(const char* text) {
    if (!text || !*text) return std::nullopt;
    std::string_view s(text);
    if (s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    if (s.find_first_not_of('0') == std::string_view::npos) return std::nullopt;  // zero
    std::uint64_t value = 0;
    const bool tooLong = std::from_chars(s.data(), s.data() + s.size(), value).ec != std::errc{};
    if (tooLong || value > static_cast<std::uint64_t>(longestWatchdog.count())) return longestWatchdog;
    return std::chrono::microseconds(static_cast<std::int64_t>(value));
}

}  // namespace

ServiceManagerEnvironment ServiceManagerEnvironment::from(const char* notifySocket,
                                                          const char* watchdogUSec,
                                                          const char* watchdogPID, pid_t self) {
    ServiceManagerEnvironment env;
    if (notifySocket) env.notifySocket = notifySocket;
    auto usec = watchdogPeriod(watchdogUSec);
    if (!usec) return env;
    if (watchdogPID) {
        auto pid = decimal<pid_t>(watchdogPID);
        if (!pid || *pid != self) return env;
    }
    env.watchdog = *usec;
    return env;
}

ServiceManagerEnvironment ServiceManagerEnvironment::fromProcess() {
    return from(std::getenv("NOTIFY_SOCKET"), std::getenv("WATCHDOG_USEC"),
                std::getenv("WATCHDOG_PID"), ::getpid());
}

}  // namespace pc
