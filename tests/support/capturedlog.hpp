// The log as the tests read it: a logger that writes into a pipe the test reads back, and the
// entries of any log (a captured one, a child's standard error) without their date and time.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/log.hpp"

namespace pctest {

struct CapturedLog {
    int fds[2];
    pc::Logger logger;
    CapturedLog() : logger((pipe2(fds, O_CLOEXEC | O_NONBLOCK), fds[1]), pc::Waiter::plain()) {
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

// Bytes of the stamp that starts every entry: "YYYY/MM/DD HH:MM:SS ".
constexpr size_t stampSize = sizeof "2026/12/14 09:30:01 " - 1;

// Whether `line` starts with a stamp of that shape.
bool hasStamp(std::string_view line);

// The log with the stamp taken off every line that starts with one; the lines a message of
// several lines goes on with stay as they are.
std::string withoutStamps(std::string_view log);

// The lines of the log (the last one also without a line feed), each without its stamp as
// withoutStamps() takes it off.
std::vector<std::string> logLines(std::string_view log);

// The lines of the log that do not start with a stamp: none when every entry is one line.
std::vector<std::string> unstampedLines(std::string_view log);

}  // namespace pctest
