#include "app/log.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace pc {
namespace {

// A leading line feed, the stamp, the parts, the closing line feed.
constexpr size_t maxEntryParts = 17;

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

Logger::Logger(int fd, const StopRequest* stop, std::chrono::milliseconds stallLimit)
    : fd_(fd), stop_(stop), stallLimit_(stallLimit) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return;  // writes fail and are ignored
    if (S_ISSOCK(st.st_mode)) {
        way_ = Way::socket;
        return;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) {
        way_ = Way::nonBlocking;
        return;
    }
    if (!S_ISFIFO(st.st_mode)) return;
    // The file description behind `fd` is shared with whoever started the client, so it keeps
    // its blocking mode; a second one of the same pipe is the client's own to make non-blocking.
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    FileDescriptor own(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat ownSt {};
    if (own && fstat(own.get(), &ownSt) == 0 && ownSt.st_dev == st.st_dev && ownSt.st_ino == st.st_ino) {
        own_ = std::move(own);
        fd_ = own_.get();
        way_ = Way::nonBlocking;
        return;
    }
    // Not reopenable (no /proc, a pipe of another user): wait for room before each write and
    // write no more than the pipe takes without blocking.
    way_ = Way::pipeChunks;
}

Deadline Logger::stopLimit(Deadline::Clock::time_point least) const {
    if (!stop_ || !stop_->requested()) return Deadline::none();
    return Deadline::at(std::max(stop_->requestedAt() + logStopGrace, least));
}

bool Logger::waitForRoom(const Deadline& limit, Deadline::Clock::time_point least) {
    for (;;) {
        // The wake-up descriptor stays readable once set: watch it only until the stop.
        Deadline until = limit.earliest(stopLimit(least));
        bool watchStop = stop_ && !stop_->requested();
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {watchStop ? stop_->wakeFD() : -1, POLLIN, 0}};
        int n = ::poll(fds, watchStop ? 2 : 1, until.pollTimeout());
        if (n < 0 && errno == EINTR) continue;  // the limits are looked at again
        if (n <= 0) return false;
        // Room, or an error the write will report. A stop alone only shortens the wait: a
        // blocking pipe must not be written before it has room.
        if (fds[0].revents != 0) return true;
    }
}

ssize_t Logger::writeSome(iovec* iov, int count) {
    switch (way_) {
        case Way::socket: {
            // No MSG_NOSIGNAL: a reader that has gone raises SIGPIPE as for any write.
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = static_cast<size_t>(count);
            return ::sendmsg(fd_, &msg, MSG_DONTWAIT);
        }
        case Way::pipeChunks: {
            // At most PIPE_BUF bytes: a blocking pipe with room takes them without blocking.
            iovec chunk[maxEntryParts];
            int n = 0;
            size_t room = PIPE_BUF;
            for (int i = 0; i < count && room > 0; ++i, ++n) {
                chunk[n] = iov[i];
                if (chunk[n].iov_len > room) chunk[n].iov_len = room;
                room -= chunk[n].iov_len;
            }
            return ::writev(fd_, chunk, n);
        }
        case Way::blocking:
        case Way::nonBlocking:
            break;
    }
    if (count == 1) return ::write(fd_, iov->iov_base, iov->iov_len);
    return ::writev(fd_, iov, count);
}

void Logger::log(std::initializer_list<std::string_view> parts) {
    std::time_t now = std::time(nullptr);
    // The date text changes once a second; format it only then.
    if (now != stampSecond_) {
        formatStamp(now, stamp_);
        stampSecond_ = now;
    }
    static char newline = '\n';
    constexpr size_t maxParts = maxEntryParts - 3;
    iovec iov[maxEntryParts];
    size_t n = 0;
    // An entry cut short before its line feed: this one starts on a line of its own.
    if (lineOpen_) iov[n++] = {&newline, 1};
    iov[n++] = {stamp_, sizeof stamp_};
    char last = ' ';
    size_t given = 0;
    for (std::string_view p : parts) {
        if (p.empty()) continue;
        if (given++ == maxParts) break;
        iov[n++] = {const_cast<char*>(p.data()), p.size()};
        last = p.back();
    }
    if (last != '\n') iov[n++] = {&newline, 1};

    // A short entry goes out as one buffer: for the kernel one plain write is cheaper than
    // gathering a handful of small pieces. Long ones are gathered, so that a large message is
    // not copied again.
    constexpr size_t flatLimit = 4096;
    char line[flatLimit];
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) total += iov[i].iov_len;
    if (total <= flatLimit) {
        size_t at = 0;
        for (size_t i = 0; i < n; ++i) {
            std::memcpy(line + at, iov[i].iov_base, iov[i].iov_len);
            at += iov[i].iov_len;
        }
        iov[0] = {line, total};
        n = 1;
    }

    // One writev per entry; only a signal or a full descriptor can split it, then the rest
    // follows once there is room, within the stall limit (and the stop's).
    iovec* cur = iov;
    int left = static_cast<int>(n);
    bool wrote = false;
    // The clock is read only once the entry has to wait: most entries go in one writev, and a
    // message path of a million small messages would feel every read of it.
    std::optional<Deadline> stall;
    Deadline::Clock::time_point least{};
    auto limits = [&] {
        if (!stall) {
            stall = Deadline::after(stallLimit_);
            least = Deadline::Clock::now() + logStopLeast;
        }
    };
    while (left > 0) {
        bool stopping = stop_ && stop_->requested();
        // A blocking descriptor is written only once it has room; after a stop a terminal or
        // the like would otherwise hold the process beyond the stop's limit.
        if (way_ == Way::pipeChunks || (way_ == Way::blocking && stopping)) {
            limits();
            if (!waitForRoom(*stall, least)) break;
        }
        ssize_t w = writeSome(cur, left);
        if (w < 0) {
            if (errno == EINTR) {
                limits();
                // A stop ends a write that blocked; it is not begun again blindly.
                if ((way_ == Way::blocking && stop_ && stop_->requested()) || stopLimit(least).passed())
                    break;
                continue;
            }
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && way_ != Way::blocking) {
                limits();
                if (waitForRoom(*stall, least)) continue;
            }
            break;
        }
        if (w == 0) break;
        wrote = true;
        if (stall) stall = Deadline::after(stallLimit_);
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
    if (left == 0)
        lineOpen_ = false;
    else if (wrote)
        lineOpen_ = true;
}

}  // namespace pc
