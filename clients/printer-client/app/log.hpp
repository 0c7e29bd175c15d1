// The logger: "YYYY/MM/DD HH:MM:SS " + message on standard error, one write per entry.
#pragma once

#include <sys/uio.h>

#include <ctime>
#include <initializer_list>
#include <string_view>

namespace pc {

class Logger {
public:
    explicit Logger(int fd = 2) : fd_(fd) {}

    // Writes one entry made of `parts` joined, with a line feed unless the last byte already is
    // one, in a single write (gathered for long entries). A failed write is ignored.
    void log(std::initializer_list<std::string_view> parts);

    // "YYYY/MM/DD HH:MM:SS " for `t` in the process's local zone (20 bytes, no terminator).
    static void formatStamp(std::time_t t, char out[20]);

private:
    void writeAll(iovec* iov, size_t n);

    int fd_;
    std::time_t stampSecond_ = -1;  // the second `stamp_` was made for
    char stamp_[20] = {};
};

}  // namespace pc
