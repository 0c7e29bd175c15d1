#include "base/stop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.hpp"

namespace pc {
namespace {

// The one request that signal delivery may reach; set once before the handlers go in.
StopRequest* routed = nullptr;

extern "C" void onStopSignal(int) {
    int saved = errno;
    if (routed) routed->request();
    errno = saved;
}

}  // namespace

StopRequest::StopRequest() {
    if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        setUpError_ = syscallCause("pipe2", errno);
        pipe_[0] = pipe_[1] = -1;
    }
}

StopRequest::~StopRequest() {
    if (routed == this) routed = nullptr;
    if (pipe_[0] >= 0) ::close(pipe_[0]);
    if (pipe_[1] >= 0) ::close(pipe_[1]);
}

void StopRequest::request() noexcept {
    if (flag_.load()) return;
    // clock_gettime is async-signal-safe; only the first request's time is kept.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::int64_t none = 0;
    requestedAtNS_.compare_exchange_strong(none, std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec);
    // Only the first request writes: the pipe holds one byte for good, never drained.
    if (flag_.exchange(true)) return;
    char b = 1;
    ssize_t r = ::write(pipe_[1], &b, 1);
    (void)r;
}

std::chrono::steady_clock::time_point StopRequest::requestedAt() const noexcept {
    static_assert(std::chrono::steady_clock::duration::period::den == 1000000000);
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(requestedAtNS_.load()));
}

void StopRequest::routeSignals() {
    routed = this;
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a write blocked on a stuck standard error must come back on a stop. Every
    // wait of the client already retries EINTR, and poll() never restarts anyway.
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace pc
