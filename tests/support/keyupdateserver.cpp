#include "support/keyupdateserver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>

#include "support/scriptedserver.hpp"
#include "support/wsbytes.hpp"

namespace pctest {
namespace {

using Clock = std::chrono::steady_clock;

std::string peerOf(int fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return {};
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));
}

// Moves what OpenSSL wrote into the memory BIO to the end of `pending`.
void drain(BIO* out, std::string& pending) {
    char* data = nullptr;
    long size = BIO_get_mem_data(out, &data);
    if (size > 0) pending.append(data, static_cast<size_t>(size));
    (void)BIO_reset(out);
}

}  // namespace

KeyUpdateServer::KeyUpdateServer(KeyUpdateFlood flood, CertificateFiles certificate,
                                 std::chrono::seconds limit)
    : flood_(flood), certificate_(std::move(certificate)), limit_(limit) {
    listenFD_ = listenOnLoopback("127.0.0.1", 0, 16).release();
    if (listenFD_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("cannot listen");
    // The server reads only the handshake and the request: a small receive buffer, inherited
    // by every socket accepted after this, lets a client's unread answers fill it sooner.
    int small = 4096;
    setsockopt(listenFD_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    port_ = localPort(listenFD_);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

KeyUpdateServer::~KeyUpdateServer() {
    quit_ = true;
    char b = 1;
    ssize_t r = ::write(wake_[1], &b, 1);
    (void)r;
    acceptor_.join();
    if (flooder_.joinable()) flooder_.join();
    for (int fd : {listenFD_, wake_[0], wake_[1]}) ::close(fd);
}

void KeyUpdateServer::acceptLoop() {
    for (;;) {
        pollfd p[2] = {{listenFD_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
        if (p[1].revents) return;
        if (!p[0].revents) continue;
        int fd = accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (++connections_ > 1) {
            ::close(fd);
            continue;
        }
        flooder_ = std::thread([this, fd] {
            flood(fd);
            ::close(fd);
        });
    }
}

std::string KeyUpdateServer::clientAddress() {
    std::lock_guard lock(mutex_);
    return clientAddress_;
}

// The client's upgrade request and the 101 answer, after the TLS handshake. From the answer
// on, OpenSSL writes into `out`, a memory BIO that the session owns, and the caller hands the
// bytes to the socket: records are made while the socket is full and go out in large writes.
// Returns the answer's record; empty when the client did not get that far.
std::string KeyUpdateServer::upgrade(TLSServerSession& session, int fd, BIO*& out) {
    // The handshake and the request are read blocking; a client that never sends them must
    // not hold the server's thread for good.
    timeval tenSeconds{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tenSeconds, sizeof tenSeconds);
    std::string request = session.ok() ? readHTTPHead(session.ssl()) : std::string();
    if (request.empty()) return {};
    {
        std::lock_guard lock(mutex_);
        clientAddress_ = peerOf(fd);
    }
    out = BIO_new(BIO_s_mem());
    if (!out) return {};
    SSL_set0_wbio(session.ssl(), out);
    const std::string answer = upgradeAnswer(request);
    size_t written = 0;
    if (SSL_write_ex(session.ssl(), answer.data(), answer.size(), &written) != 1) return {};
    std::string bytes;
    drain(out, bytes);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return bytes;
}

void KeyUpdateServer::flood(int fd) {
    TLSServerSession session(fd, certificate_, TLS1_3_VERSION);
    BIO* out = nullptr;
    std::string pending = upgrade(session, fd, out);
    if (pending.empty()) {
        ended_.set();
        return;
    }
    SSL* ssl = session.ssl();
    const size_t answerBytes = pending.size();
    const bool streamed = flood_ == KeyUpdateFlood::streamed;
    const int type = streamed ? SSL_KEY_UPDATE_NOT_REQUESTED : SSL_KEY_UPDATE_REQUESTED;
    // How far the records may run ahead of the socket: far for the stream, which starts with
    // that stock, so that a slow moment of this thread leaves no gap; little for the server
    // that only waits for a client stuck.
    const size_t ahead = streamed ? 8 * 1024 * 1024 : 64 * 1024;
    const auto end = Clock::now() + limit_;
    size_t head = 0;  // pending[head..] is not sent yet
    size_t recordSize = 0;
    uint64_t sentBytes = 0;
    auto lastProgress = Clock::now();
    for (bool first = true; !quit_ && Clock::now() < end; first = false) {
        for (int made = 0; pending.size() - head < ahead && (made < 256 || (first && streamed)); ++made) {
            if (SSL_key_update(ssl, type) != 1 || SSL_do_handshake(ssl) != 1) {
                ERR_clear_error();
                ended_.set();
                return;
            }
            size_t before = pending.size();
            drain(out, pending);
            if (recordSize == 0) recordSize = pending.size() - before;
        }
        ssize_t n = ::send(fd, pending.data() + head, pending.size() - head, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            head += static_cast<size_t>(n);
            if (head > pending.size() / 2) {
                pending.erase(0, head);
                head = 0;
            }
            sentBytes += static_cast<uint64_t>(n);
            if (recordSize > 0 && sentBytes > answerBytes) updatesSent_ = (sentBytes - answerBytes) / recordSize;
            lastProgress = Clock::now();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;  // the client went
        backlogged_.set();
        if (Clock::now() - lastProgress >= std::chrono::seconds(1)) stalled_.set();
        // Full: make more records meanwhile, or wait a moment for room.
        if (pending.size() - head < ahead) continue;
        pollfd p{fd, POLLOUT | POLLRDHUP, 0};
        if (::poll(&p, 1, 100) > 0 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP))) break;
    }
    ended_.set();
}

}  // namespace pctest
