#include "app/log.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/timetext.hpp"

namespace pc {
namespace {

// Queued entries gathered into one write.
constexpr int maxGathered = 16;
// What a terminal that could not be reopened takes without blocking once poll() says it has
// room: the kernel says so only while less than this is waiting in it.
constexpr size_t terminalChunk = 256;

bool tryAgain(int errnum) { return errnum == EAGAIN || errnum == EWOULDBLOCK || errnum == EINTR; }

}  // namespace

bool isJournalStream(int fd, const char* journalStream) {
    if (!journalStream) return false;
    std::string_view text(journalStream);
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    unsigned long long device = 0, inode = 0;
    const char* end = text.data() + text.size();
    auto [deviceEnd, deviceError] = std::from_chars(text.data(), text.data() + colon, device);
    auto [inodeEnd, inodeError] = std::from_chars(text.data() + colon + 1, end, inode);
    if (deviceError != std::errc{} || deviceEnd != text.data() + colon || inodeError != std::errc{} ||
        inodeEnd != end || colon == 0 || colon + 1 == text.size())
        return false;
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

EntryPieces::EntryPieces(std::string_view lead, std::string_view stamp,
                         std::initializer_list<std::string_view> parts, bool openLine) {
    static char newline = '\n';
    auto add = [&](const char* data, size_t length) {
        iov_[count_++] = {const_cast<char*>(data), length};
        size_ += length;
    };
    // An entry cut short before its line feed: this one starts on a line of its own.
    if (openLine) add(&newline, 1);
    if (!lead.empty()) add(lead.data(), lead.size());
    add(stamp.data(), stamp.size());
    char last = ' ';
    size_t given = 0;
    for (std::string_view p : parts) {
        if (p.empty()) continue;
        if (given++ == maxParts) break;
        add(p.data(), p.size());
        last = p.back();
    }
    if (last != '\n') add(&newline, 1);
    // A short entry goes out as one buffer: for the kernel one plain write is cheaper than
    // gathering a handful of small pieces. Long ones stay gathered, so that a large message is
    // not copied again.
    if (size_ <= sizeof flat_) {
        size_t at = 0;
        for (size_t i = 0; i < count_; ++i) {
            std::memcpy(flat_ + at, iov_[i].iov_base, iov_[i].iov_len);
            at += iov_[i].iov_len;
        }
        iov_[0] = {flat_, size_};
        count_ = 1;
    }
}

LogLine::LogLine(Priority priority, std::string_view lead, std::string_view head)
    : priority_(priority), capacity_(lead.size() + stampLength + head.size() + 256),
      stampAt_(lead.size()), tailAt_(lead.size() + stampLength + head.size()) {
    bytes_ = std::make_unique<char[]>(capacity_);
    // An empty view may have no data at all, and memcpy from null is undefined even for 0 bytes.
    if (!lead.empty()) std::memcpy(bytes_.get(), lead.data(), lead.size());
    if (!head.empty()) std::memcpy(bytes_.get() + stampAt_ + stampLength, head.data(), head.size());
}

Logger::Logger(int fd, const Waiter& waiter, LogOptions options)
    : fd_(fd), waiter_(waiter), priorityPrefix_(options.priorityPrefix), queue_(options.queueLimit) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return;  // writes fail and are ignored
    if (S_ISSOCK(st.st_mode)) {
        mode_ = WriteMode::socket;
        return;
    }
    const bool terminal = S_ISCHR(st.st_mode) && isatty(fd);
    if (!S_ISFIFO(st.st_mode) && !terminal) return;  // a file, /dev/null: never full
    // The file description behind `fd` is shared with whoever started the client, so its flags
    // stay theirs (they may change them at any time); a second description of the same pipe or
    // terminal is the client's own to make non-blocking.
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    FileDescriptor own(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat ownSt {};
    if (own && fstat(own.get(), &ownSt) == 0 && ownSt.st_dev == st.st_dev && ownSt.st_ino == st.st_ino) {
        own_ = std::move(own);
        fd_ = own_.get();
        mode_ = WriteMode::nonBlocking;
        return;
    }
    // Not reopenable (no /proc, a pipe of another user): wait for room before each write and
    // write no more than the pipe or terminal takes without blocking.
    mode_ = WriteMode::chunks;
    chunkSize_ = terminal ? terminalChunk : PIPE_BUF;
}

Deadline Logger::stopLimit() const {
    const StopRequest* stop = waiter_.stop();
    if (!stop || !stop->requested()) return Deadline::none();
    const auto grace = stop->requestedAt() + logStopGrace;
    return Deadline::at(std::clamp(tookAt_ + logStopLeast, grace, grace + logStopLeast));
}

ssize_t Logger::writeSome(const iovec* iov, int count) {
    if (mode_ == WriteMode::socket) {
        // No MSG_NOSIGNAL: a reader that has gone raises SIGPIPE as for any write.
        msghdr msg{};
        msg.msg_iov = const_cast<iovec*>(iov);
        msg.msg_iovlen = static_cast<size_t>(count);
        return ::sendmsg(fd_, &msg, MSG_DONTWAIT);
    }
    if (count == 1) return ::write(fd_, iov->iov_base, iov->iov_len);
    return ::writev(fd_, iov, count);
}

bool Logger::writeQueued() {
    static char newline = '\n';
    while (!queue_.empty()) {
        size_t room = SIZE_MAX;
        if (mode_ == WriteMode::chunks) {
            // A blocking descriptor is written only once it has room, and no more than it takes.
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 0) <= 0) return true;
            room = chunkSize_;
        }
        iovec iov[maxGathered];
        size_t count = 0;
        // The line an entry was cut on is closed before the next one begins. (While the front
        // entry is begun there is no such line: its start went out after the line feed.)
        const bool closeLine = cut_;
        if (closeLine) {
            iov[count++] = {&newline, 1};
            --room;
        }
        count += queue_.gather({iov + count, maxGathered - count}, room);
        ssize_t n = writeSome(iov, static_cast<int>(count));
        if (n < 0) {
            if (errno == EINTR) continue;
            // EAGAIN whatever flags the description has been given meanwhile: wait for room.
            if (tryAgain(errno)) return true;
            // A failed write is ignored: the entry it was for is given up, and if it had begun,
            // its line is left open.
            if (queue_.popFront()) cut_ = true;
            continue;
        }
        if (n == 0) return false;
        tookAt_ = Deadline::Clock::now();
        size_t done = static_cast<size_t>(n);
        if (closeLine) {
            cut_ = false;
            --done;
        }
        queue_.consume(done);
    }
    return true;
}

bool Logger::makeRoom(size_t length, WhenFull whenFull) {
    const size_t cost = RecordRing::cost(length);
    if (queue_.free() >= cost) return true;
    if (cost > queue_.capacity()) return false;
    if (whenFull == WhenFull::drop) {
        writeQueued();
        return queue_.free() >= cost;
    }
    // No room: the caller (the link's reader) waits until the log has taken enough.
    return drainTo(queue_.capacity() - cost);
}

bool Logger::drainTo(size_t limit) {
    for (;;) {
        if (!writeQueued()) return queue_.used() <= limit;
        if (queue_.used() <= limit) return true;
        // Before the stop, only room (or the stop itself) ends the wait; after it, its bound.
        const bool stopping = waiter_.stopRequested();
        Deadline until = stopLimit();
        if (until.passed()) return false;
        const OnStop onStop = stopping ? OnStop::keepWaiting() : OnStop::endWait();
        if (waiter_.wait(fd_, POLLOUT, until, onStop) == WaitEnd::failed) return false;
    }
}

std::string_view Logger::priorityText(Priority priority) const {
    if (!priorityPrefix_) return {};
    switch (priority) {
        case Priority::error: return "<3>";
        case Priority::warning: return "<4>";
        case Priority::info: return "<6>";
    }
    return {};
}

void Logger::log(Priority priority, std::initializer_list<std::string_view> parts, WhenFull whenFull) {
    std::time_t now = std::time(nullptr);
    // The date text changes once a second; format it only then.
    if (now != stampSecond_) {
        formatStamp(now, stamp_);
        stampSecond_ = now;
    }
    // Nothing waits before it: one write, and only what the log does not take is kept.
    const bool direct = queue_.empty() && mode_ != WriteMode::chunks;
    const bool closesLine = direct && cut_;
    EntryPieces entry(priorityText(priority), std::string_view(stamp_, sizeof stamp_), parts, closesLine);
    send(entry.pieces(), entry.size(), direct, closesLine, whenFull);
}

LogLine Logger::line(Priority priority, std::string_view head) const {
    return LogLine(priority, priorityText(priority), head);
}

void Logger::log(LogLine& line, std::string_view tail, WhenFull whenFull) {
    const bool newline = tail.empty() || tail.back() != '\n';
    const size_t size = line.tailAt_ + tail.size() + (newline ? 1 : 0);
    // The line buffer serves an entry that goes out at once, whole, on a line of its own;
    // anything else takes the general way.
    if (!queue_.empty() || mode_ == WriteMode::chunks || cut_ || size > LogLine::flatLimit) {
        std::string_view head(line.bytes_.get() + line.stampAt_ + stampLength,
                              line.tailAt_ - line.stampAt_ - stampLength);
        log(line.priority_, {head, tail}, whenFull);
        return;
    }
    if (size > line.capacity_) {
        auto grown = std::make_unique<char[]>(LogLine::flatLimit);
        std::memcpy(grown.get(), line.bytes_.get(), line.tailAt_);
        line.bytes_ = std::move(grown);
        line.capacity_ = LogLine::flatLimit;
    }
    char* bytes = line.bytes_.get();
    const std::time_t now = std::time(nullptr);
    if (now != line.second_) {
        formatStamp(now, bytes + line.stampAt_);
        line.second_ = now;
    }
    // An empty message's payload may be a view with no data, and memcpy from null is
    // undefined even for 0 bytes.
    if (!tail.empty()) std::memcpy(bytes + line.tailAt_, tail.data(), tail.size());
    if (newline) bytes[size - 1] = '\n';
    const iovec whole{bytes, size};
    // Nothing is queued and the last entry ended its line: nothing to do but the write.
    const ssize_t taken = writeNow({&whole, 1});
    if (taken == static_cast<ssize_t>(size)) return;
    keepRest({&whole, 1}, size, taken, false, whenFull);
}

ssize_t Logger::writeNow(std::span<const iovec> pieces) {
    ssize_t w;
    do {
        w = writeSome(pieces.data(), static_cast<int>(pieces.size()));
    } while (w < 0 && errno == EINTR);
    if (w < 0) return tryAgain(errno) ? 0 : -1;
    return w;
}

void Logger::send(std::span<const iovec> pieces, size_t size, bool direct, bool closesLine, WhenFull whenFull) {
    keepRest(pieces, size, direct ? writeNow(pieces) : 0, closesLine, whenFull);
}

void Logger::keepRest(std::span<const iovec> pieces, size_t size, ssize_t taken, bool closesLine,
                      WhenFull whenFull) {
    if (taken < 0) return;  // a failed write is ignored
    const size_t written = static_cast<size_t>(taken);
    if (written > 0) cut_ = false;
    if (written == size) return;
    // When none of it went out, the line feed that closes a cut line stays the queue's to
    // write (see writeQueued), not this entry's: a queued entry may be dropped.
    const size_t skip = written > 0 ? written : (closesLine ? 1 : 0);
    const bool begun = written > 0;
    if (begun) tookAt_ = Deadline::Clock::now();
    if (!makeRoom(size - skip, whenFull) || !queue_.push(pieces, skip, begun)) {
        if (begun) cut_ = true;
        return;
    }
    writeQueued();
}

void Logger::flush() { drainTo(0); }

ChoreWait Logger::wants() const {
    if (queue_.empty()) return {};
    return {fd_, POLLOUT, Deadline::none()};
}

void Logger::run(short) { writeQueued(); }

}  // namespace pc
