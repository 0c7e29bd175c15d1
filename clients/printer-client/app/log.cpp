#include "app/log.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pc {
namespace {

void twoDigits(char* out, int v) {
    out[0] = static_cast<char>('0' + v / 10 % 10);
    out[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void Logger::formatStamp(std::time_t t, char out[20]) {
    std::tm tm{};
    localtime_r(&t, &tm);
    int year = tm.tm_year + 1900;
    out[0] = static_cast<char>('0' + year / 1000 % 10);
    out[1] = static_cast<char>('0' + year / 100 % 10);
    twoDigits(out + 2, year % 100);
    out[4] = '/';
    twoDigits(out + 5, tm.tm_mon + 1);
    out[7] = '/';
    twoDigits(out + 8, tm.tm_mday);
    out[10] = ' ';
    twoDigits(out + 11, tm.tm_hour);
    out[13] = ':';
    twoDigits(out + 14, tm.tm_min);
    out[16] = ':';
    twoDigits(out + 17, tm.tm_sec);
    out[19] = ' ';
}

void Logger::log(std::initializer_list<std::string_view> parts) {
    std::time_t now = std::time(nullptr);
    // The date text changes once a second; format it only then.
    if (now != stampSecond_) {
        formatStamp(now, stamp_);
        stampSecond_ = now;
    }
    constexpr size_t maxParts = 14;
    iovec iov[maxParts + 2];
    size_t n = 0;
    iov[n++] = {stamp_, sizeof stamp_};
    char last = ' ';
    for (std::string_view p : parts) {
        if (p.empty()) continue;
        if (n == maxParts + 1) break;
        iov[n++] = {const_cast<char*>(p.data()), p.size()};
        last = p.back();
    }
    static char newline = '\n';
    if (last != '\n') iov[n++] = {&newline, 1};

    // A short entry goes out as one buffer: for the kernel a plain write is cheaper than
    // gathering a handful of small pieces. Long ones are gathered, so a large message is
    // not copied again.
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) total += iov[i].iov_len;
    constexpr size_t flatLimit = 4096;
    if (total <= flatLimit) {
        char line[flatLimit];
        size_t at = 0;
        for (size_t i = 0; i < n; ++i) {
            std::memcpy(line + at, iov[i].iov_base, iov[i].iov_len);
            at += iov[i].iov_len;
        }
        iovec one{line, total};
        writeAll(&one, 1);
        return;
    }
    writeAll(iov, n);
}

// One write per entry; only a signal or a full pipe can split it, then the rest follows.
void Logger::writeAll(iovec* iov, size_t n) {
    iovec* cur = iov;
    size_t left = n;
    while (left > 0) {
        ssize_t w = left == 1 ? ::write(fd_, cur->iov_base, cur->iov_len)
                              : ::writev(fd_, cur, static_cast<int>(left));
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        size_t done = static_cast<size_t>(w);
        while (left > 0 && done >= cur->iov_len) {
            done -= cur->iov_len;
            ++cur;
            --left;
        }
        if (left > 0) {
            cur->iov_base = static_cast<char*>(cur->iov_base) + done;
            cur->iov_len -= done;
        }
    }
}

}  // namespace pc
