/*
 * Implements blocking socket reads and writes for test scripts. Each read is bounded by one
 * deadline computed at its start, so a read made of many recv calls takes no longer than its
 * time-out in total. Most reads stop quietly on time-out, end of stream or error and return what
 * arrived, leaving the caller to check length or content. readClientFrame builds on readExactly to
 * take one WebSocket frame in three steps.
 */
#include "support/socketio.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace pctest {
namespace {

using Clock = std::chrono::steady_clock;

// A passed deadline gives 0, which poll treats as an immediate check; a negative value would make
// poll wait forever.
int remainingMs(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until fd is readable or the time is up.
bool waitReadable(int fd, Clock::time_point end) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, remainingMs(end));
        if (r > 0) return true;
        if (r == 0) return false;
        // On EINTR, poll is retried with the time left; any other poll error counts as not
        // readable.
        if (errno != EINTR) return false;
    }
}

}  // namespace

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL makes a closed peer give EPIPE instead of a SIGPIPE that would kill the
        // test process.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // Sending 0 bytes also returns false, so the loop cannot spin.
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string readExactly(int fd, size_t n, std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    std::string out;
    // Sized up front and received in place, then trimmed to what arrived: 3 of 4 bytes at the
    // time-out gives a 3-byte string.
    out.resize(n);
    size_t got = 0;
    while (got < n) {
        if (!waitReadable(fd, end)) break;
        ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
}

std::string readHTTPHead(int fd, std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    std::string head;
    // One byte at a time so nothing after the head is taken from the socket.
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        if (!waitReadable(fd, end)) break;
        char c;
        ssize_t r = ::recv(fd, &c, 1, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        head += c;
    }
    return head;
}

std::string readUntilClosed(int fd, std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    std::string out;
    char buf[65536];
    // Stops at end of stream, at an error, or when nothing arrives before the deadline; the text
    // so far is returned in each case.
    while (waitReadable(fd, end)) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

// text may already hold bytes from earlier calls; they count toward the search, and new bytes are
// appended. Unlike the other reads, a time-out, error or end of stream returns false.
bool readUntil(int fd, std::string& text, std::string_view needle, std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    char buf[65536];
    while (text.find(needle) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        int left = remainingMs(end);
        if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        text.append(buf, static_cast<size_t>(n));
    }
    return true;
}

void closeWithReset(int& fd) {
    // Linger on with a zero time makes close send RST instead of FIN and discard unsent data; fd
    // becomes -1 so that a ScriptedServer does not close it again.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    fd = -1;
}

std::optional<ClientFrame> readClientFrame(int fd, std::chrono::milliseconds timeout) {
    // The 2 fixed bytes come first, then the rest of the header as frameHeaderSize gives it, then
    // the rest of the frame as frameSize gives it; each step may wait the full timeout.
    std::string bytes = readExactly(fd, 2, timeout);
    if (bytes.size() < 2) return std::nullopt;
    bytes += readExactly(fd, frameHeaderSize(bytes) - 2, timeout);
    auto size = frameSize(bytes);
    if (!size) return std::nullopt;
    bytes += readExactly(fd, static_cast<size_t>(*size - bytes.size()), timeout);
    return decodeClientFrame(bytes);
}

}  // namespace pctest
