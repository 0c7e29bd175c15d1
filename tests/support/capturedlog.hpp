// A logger that writes into a pipe the test reads back.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "app/log.hpp"

namespace pctest {

struct CapturedLog {
    int fds[2];
    pc::Logger logger;
    CapturedLog() : logger((pipe2(fds, O_CLOEXEC | O_NONBLOCK), fds[1])) {
        fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    }
    ~CapturedLog() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // Everything written since the last call.
    std::string text() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }
};

}  // namespace pctest
