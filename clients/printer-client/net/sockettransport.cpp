#include "net/sockettransport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace pc {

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

// What one poll() round saw.
enum class Readiness { ready, deadline, woken, failed };

// Waits until `fd` shows `events`, the deadline passes, or the wake descriptor turns readable.
Readiness waitFor(int fd, short events, const WaitPolicy& wait, int& errnum) {
    const Deadline& deadline = wait.deadline;
    const int wakeFD = wait.wakeFD;
    for (;;) {
        if (deadline.passed()) return Readiness::deadline;
        pollfd fds[2] = {{fd, events, 0}, {wakeFD, POLLIN, 0}};
        int n = ::poll(fds, wakeFD >= 0 ? 2 : 1, deadline.pollTimeout());
        if (n < 0) {
            if (errno == EINTR) continue;
            errnum = errno;
            return Readiness::failed;
        }
        if (n == 0) continue;  // the loop head tells a passed deadline from a short wake-up
        // Data that has arrived wins over the wake-up: a read never drops bytes.
        if (fds[0].revents != 0) return Readiness::ready;
        if (wakeFD >= 0 && fds[1].revents != 0) return Readiness::woken;
    }
}

}  // namespace

SocketTransport::SocketTransport(FileDescriptor socket) : socket_(std::move(socket)) {
    int flags = fcntl(socket_.get(), F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(socket_.get(), F_SETFL, flags | O_NONBLOCK);
    addresses_ = localAndRemote(socket_.get());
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
    if (!socket_) return fail(readError(EBADF));
    for (;;) {
        // A deadline that has passed fails the read even when bytes wait, as with every read.
        if (readWait_.deadline.passed())
            return fail(networkError("read", addresses_, timeoutCause, ErrorKind::timeout));
        ssize_t n = ::recv(socket_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) return fail(endOfStream());
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(readError(errno));
        int errnum = 0;
        switch (waitFor(socket_.get(), POLLIN, readWait_, errnum)) {
            case Readiness::ready: break;
            case Readiness::deadline: break;  // reported at the loop head
            case Readiness::woken: return fail(stoppedByRequest());
            case Readiness::failed: return fail(readError(errnum));
        }
    }
}

Status SocketTransport::write(std::string_view data) {
    if (!socket_) return fail(writeError(EBADF));
    while (!data.empty()) {
        if (writeWait_.deadline.passed())
            return fail(networkError("write", addresses_, timeoutCause, ErrorKind::timeout));
        // MSG_NOSIGNAL: a peer that has gone gives EPIPE here instead of killing the process.
        ssize_t n = ::send(socket_.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(writeError(errno));
        int errnum = 0;
        if (waitFor(socket_.get(), POLLOUT, writeWait_, errnum) == Readiness::failed)
            return fail(writeError(errnum));
    }
    return {};
}

}  // namespace pc
