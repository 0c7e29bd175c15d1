/*
 * Wraps a connected TCP socket as a Transport whose reads and writes use non-blocking recv/send.
 * When the kernel says a call would block, the thread waits on the socket through the shared
 * Waiter until it is ready, the relevant deadline passes, or a stop request ends the wait. Both
 * endpoint addresses are captured once at construction and reused in every error text. Each write
 * that sends bytes tells the AckWatch, which is built from the socket's user timeout. A blocked
 * read asks the watch, with the kernel's acknowledgement counters, whether the link should be
 * declared dead.
 */
#include "net/sockettransport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/socketoptions.hpp"

namespace pc {

// Each length check keeps a short buffer from being read as the larger structure. An IPv6 zone
// whose interface index has no name falls back to the number, e.g. "[fe80::1%3]:631".
std::string socketAddressText(const sockaddr* address, socklen_t length) {
    char ip[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
        return std::string(ip) + ':' + std::to_string(ntohs(in->sin_port));
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
        std::string text = "[";
        text += ip;
        if (in6->sin6_scope_id != 0) {
            char name[IF_NAMESIZE] = {};
            text += '%';
            text += if_indextoname(in6->sin6_scope_id, name) ? std::string(name)
                                                              : std::to_string(in6->sin6_scope_id);
        }
        text += "]:";
        text += std::to_string(ntohs(in6->sin6_port));
        return text;
    }
    return {};
}

namespace {

// A side whose address cannot be read is left empty, but the arrow is always present; with neither
// address the text is just "->".
std::string localAndRemote(int fd) {
    sockaddr_storage local{}, remote{};
    socklen_t localLength = sizeof local, remoteLength = sizeof remote;
    std::string text;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0)
        text = socketAddressText(reinterpret_cast<sockaddr*>(&local), localLength);
    text += "->";
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) == 0)
        text += socketAddressText(reinterpret_cast<sockaddr*>(&remote), remoteLength);
    return text;
}

}  // namespace

SocketTransport::SocketTransport(FileDescriptor socket, const Waiter& waiter)
    : socket_(std::move(socket)), waiter_(waiter) {
    // recv and send pass MSG_DONTWAIT as well, so each call stays non-blocking even if this fcntl
    // fails.
    int flags = fcntl(socket_.get(), F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(socket_.get(), F_SETFL, flags | O_NONBLOCK);
    addresses_ = localAndRemote(socket_.get());
    // The user timeout is read once, here; a socket without one gives zero.
    ackWatch_ = AckWatch(userTimeout(socket_.get()));
}

SocketTransport::~SocketTransport() { close(); }

void SocketTransport::close() { socket_.reset(); }

Error SocketTransport::readError(int errnum) const {
    return networkError("read", addresses_, syscallCause("read", errnum));
}

Error SocketTransport::writeError(int errnum) const {
    return networkError("write", addresses_, syscallCause("write", errnum));
}

Result<size_t> SocketTransport::read(std::span<char> buf) {
    // A closed transport reports EBADF instead of calling recv on -1.
    if (!socket_) return fail(readError(EBADF));
    for (;;) {
        // A deadline that has passed fails the read even when bytes wait, as with every read.
        if (readDeadline_.passed())
            return fail(networkError("read", addresses_, timeoutCause, ErrorKind::timeout));
        ssize_t n = ::recv(socket_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) {
            // Only a read that returns bytes calls keepUp; end of stream and errors do not.
            waiter_.keepUp();
            return static_cast<size_t>(n);
        }
        // recv returns zero when the peer has shut down its sending side in order.
        if (n == 0) return fail(endOfStream());
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(readError(errno));
        // Only while written bytes may be outstanding, and only once a second or so.
        if (ackWatch_.wakeAt().passed() &&
            ackWatch_.dead(readAcks(socket_.get()), Deadline::Clock::now()))
            return fail(readError(ETIMEDOUT));
        // The wait ends at whichever comes first, the caller's read deadline or the watch's next
        // look. This lets the watch be consulted even while no bytes arrive.
        const Deadline until = readDeadline_.earliest(ackWatch_.wakeAt());
        switch (waiter_.wait(socket_.get(), POLLIN, until, onStop_)) {
            case WaitEnd::ready: break;
            case WaitEnd::deadline: break;  // reported at the loop head, or the watch's look
            case WaitEnd::stopped: return fail(stoppedByRequest());
            case WaitEnd::failed: return fail(readError(errno));
        }
    }
}

Status SocketTransport::write(std::string_view data) {
    if (!socket_) return fail(writeError(EBADF));
    // No write waits for ever: a peer that stops reading would hold the thread of control.
    const Deadline deadline = writeDeadline_.isSet() ? writeDeadline_ : Deadline::after(writeTimeLimit);
    while (!data.empty()) {
        if (deadline.passed())
            return fail(networkError("write", addresses_, timeoutCause, ErrorKind::timeout));
        // MSG_NOSIGNAL: a peer that has gone gives EPIPE here instead of killing the process.
        ssize_t n = ::send(socket_.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            // A send that moves zero bytes records nothing, so the watch sees only real progress.
            if (n > 0) ackWatch_.wrote(Deadline::Clock::now());
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(writeError(errno));
        // EAGAIN means the send buffer is full; the thread waits for POLLOUT, the deadline, or a
        // stop.
        switch (waiter_.wait(socket_.get(), POLLOUT, deadline, onStop_)) {
            case WaitEnd::ready: break;
            case WaitEnd::deadline: break;  // reported at the loop head
            case WaitEnd::stopped: return fail(stoppedByRequest());
            case WaitEnd::failed: return fail(writeError(errno));
        }
    }
    // The loop exits only when every byte has been handed to the kernel.
    return {};
}

}  // namespace pc
