// The stop request: a one-way notice set by SIGINT/SIGTERM, tested without blocking.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace pc {

class StopRequest {
public:
    // A request with its own wake-up pipe; signals are not routed to it. Without a pipe (no
    // descriptor left) the request is unusable: see setUpError().
    StopRequest();
    ~StopRequest();
    StopRequest(const StopRequest&) = delete;
    StopRequest& operator=(const StopRequest&) = delete;

    // Sets the request and makes wakeFD() readable for good. Async-signal-safe.
    void request() noexcept;
    // Acquire, so that requestedAt() is seen set once this is true, whichever thread the
    // signal reached.
    bool requested() const noexcept { return flag_.load(std::memory_order_acquire); }

    // When the first request came (steady clock); meaningful once requested() is true.
    std::chrono::steady_clock::time_point requestedAt() const noexcept;

    // Readable once the request is set; never drained, so every poll() sees it.
    int wakeFD() const noexcept { return pipe_[0]; }

    // Why the wake-up pipe could not be made ("pipe2: too many open files"), or empty when it
    // was: a process whose stop request has no pipe must not run.
    const std::string& setUpError() const noexcept { return setUpError_; }

    // Routes SIGINT and SIGTERM to this request for the rest of the process. The handlers do
    // not restart an interrupted system call, so a stop also ends a blocking write.
    void routeSignals();

private:
    std::atomic<bool> flag_{false};
    std::atomic<std::int64_t> requestedAtNS_{0};  // CLOCK_MONOTONIC, the steady clock's own
    int pipe_[2] = {-1, -1};
    std::string setUpError_;
    static_assert(std::atomic<bool>::is_always_lock_free);
    static_assert(std::atomic<std::int64_t>::is_always_lock_free);
};

}  // namespace pc
