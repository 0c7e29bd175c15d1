#include "base/stop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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
        std::perror("pipe2");
        std::abort();
    }
}

StopRequest::~StopRequest() {
    if (routed == this) routed = nullptr;
    ::close(pipe_[0]);
    ::close(pipe_[1]);
}

void StopRequest::request() noexcept {
    // Only the first request writes: the pipe holds one byte for good, never drained.
    if (flag_.exchange(true)) return;
    char b = 1;
    ssize_t r = ::write(pipe_[1], &b, 1);
    (void)r;
}

void StopRequest::routeSignals() {
    routed = this;
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace pc
