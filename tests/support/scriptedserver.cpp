/*
 * Provides loopback TCP endpoints for tests. Helpers parse a numeric IPv4 or IPv6 address into a
 * sockaddr, set its port, and listen on, reserve or probe a port. ScriptedServer accepts
 * connections on one background thread and hands each to its script in turn. That thread blocks in
 * poll on both the listener and a wake pipe; the destructor writes to the pipe and joins the
 * thread before closing either descriptor, so the thread never polls a closed one. FullBacklog
 * fills a listener's queue with connections it never accepts.
 */
#include "support/scriptedserver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace pctest {
namespace {

using Clock = std::chrono::steady_clock;

// Accepts only numeric addresses, trying IPv4 first; a name such as "localhost" gives false. ss is
// zeroed first, so the port and the other IPv6 fields start at 0.
bool parseLoopback(const char* host, sockaddr_storage& ss, socklen_t& len) {
    std::memset(&ss, 0, sizeof ss);
    auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, host, &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        len = sizeof *in4;
        return true;
    }
    if (inet_pton(AF_INET6, host, &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        len = sizeof *in6;
        return true;
    }
    return false;
}

// The port goes into the field of the address's own family, in network byte order.
void setPort(sockaddr_storage& ss, int port) {
    if (ss.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<uint16_t>(port));
    else
        reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<uint16_t>(port));
}

}  // namespace

int localPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

pc::FileDescriptor listenOnLoopback(const char* host, int port, int backlog) {
    sockaddr_storage ss;
    socklen_t len;
    if (!parseLoopback(host, ss, len)) return {};
    setPort(ss, port);
    pc::FileDescriptor fd(socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    int one = 1;
    // SO_REUSEADDR lets a fixed port be bound again while an earlier listener's connections are
    // still in TIME_WAIT.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ss.ss_family == AF_INET6) setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd.get(), backlog) != 0) return {};
    return fd;
}

int freeLoopbackPort(const char* host) {
    sockaddr_storage ss;
    socklen_t len;
    if (!parseLoopback(host, ss, len)) return 0;
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // ss still has port 0 from parseLoopback, so the kernel picks a free port, which is read back
    // before closing. Once the socket is closed, another process may take that port before the
    // caller binds it.
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(fd);
        return 0;
    }
    int port = localPort(fd);
    ::close(fd);
    return port;
}

bool waitForPort(int port, std::chrono::milliseconds timeout, const char* host) {
    auto end = Clock::now() + timeout;
    sockaddr_storage ss;
    socklen_t len;
    if (!parseLoopback(host, ss, len)) return false;
    setPort(ss, port);
    while (Clock::now() < end) {
        int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Each try uses a fresh socket because a socket whose connect failed cannot be reused; a
        // refused connect fails at once and is tried again 20 ms later.
        int r = connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
        ::close(fd);
        if (r == 0) return true;
        // The peer is still starting; nothing to wait on but the next try.
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

ScriptedServer::ScriptedServer(Script script, const char* host) : script_(std::move(script)) {
    // release() hands the descriptor to listenFD_, which the destructor closes.
    listenFD_ = listenOnLoopback(host).release();
    if (listenFD_ < 0) throw std::runtime_error(std::string("cannot listen on ") + host);
    port_ = localPort(listenFD_);
    if (pipe2(wakePipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    thread_ = std::thread([this] {
        for (;;) {
            pollfd p[2] = {{listenFD_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
            // With no time-out, the thread wakes only for a connection or for the wake pipe.
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The wake pipe is checked first, so the destructor stops the loop even while
            // connections are waiting.
            if (p[1].revents) return;
            int fd = accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Counted before the script runs, so connections() already includes one that is still
            // being served.
            ++connections_;
            script_(fd);
            if (fd >= 0) ::close(fd);
        }
    });
}

ScriptedServer::~ScriptedServer() {
    char b = 1;
    // One byte is enough to wake the poll; the result is ignored.
    ssize_t r = ::write(wakePipe_[1], &b, 1);
    (void)r;
    thread_.join();
    ::close(listenFD_);
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
}

FullBacklog::FullBacklog(const char* ip, int wantedPort) {
    // Backlog 0 asks for the smallest queue the kernel allows, so few connections fill it.
    listener = listenOnLoopback(ip, wantedPort, 0);
    if (!listener) return;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(listener.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    port = localPort(listener.get());
    // Queue connections until one no longer completes at once.
    for (int i = 0; i < 16 && !full; ++i) {
        pc::FileDescriptor c(socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (connect(c.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno == EINPROGRESS) {
            pollfd p{c.get(), POLLIN | POLLOUT, 0};
            if (poll(&p, 1, 200) == 0) full = true;
        }
        queued.push_back(std::move(c));
    }
}

}  // namespace pctest
