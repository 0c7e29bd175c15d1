#include "support/floodserver.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <cerrno>

#include "support/socketio.hpp"
#include "support/wsbytes.hpp"

namespace pctest {
namespace {

using Clock = std::chrono::steady_clock;

// The link as the server's script drives it once the upgrade is answered: without blocking, so
// that one thread can flood it and drop what the client answers.
class Side {
public:
    Side(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        if (ssl_) SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }

    // Bytes of `data` the link took now (0: it has no room), or -1 once it has failed.
    long writeSome(std::string_view data) {
        if (!ssl_) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0) return n;
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
        }
        size_t n = 0;
        if (SSL_write_ex(ssl_, data.data(), data.size(), &n) == 1) return static_cast<long>(n);
        return wouldBlock(SSL_get_error(ssl_, 0)) ? 0 : -1;
    }

    // Reads and drops what has arrived; false once the stream has ended.
    bool dropIncoming() {
        char buf[65536];
        for (;;) {
            if (!ssl_) {
                ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) continue;
                return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
            }
            size_t n = 0;
            if (SSL_read_ex(ssl_, buf, sizeof buf, &n) == 1) continue;
            return wouldBlock(SSL_get_error(ssl_, 0));
        }
    }

private:
    static bool wouldBlock(int err) {
        ERR_clear_error();
        return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
    }
    int fd_;
    SSL* ssl_;
};

// A text message of 64 MiB of one letter as permessage-deflate sends it: one frame with RSV1,
// the raw DEFLATE stream with its sync flush's 00 00 FF FF taken off.
std::string deflatedMessageFrame() {
    const std::string message(64 * 1024 * 1024, 'a');
    z_stream z{};
    deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, message.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
    z.avail_in = static_cast<uInt>(message.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out - 4);
    deflateEnd(&z);
    return serverFrame(0xC1, out);
}

// What the flood repeats: whole frames, so that it can start again at its beginning.
std::string floodChunk(Flood flood) {
    std::string frame;
    switch (flood) {
        case Flood::pongs: frame = serverFrame(0x8A, ""); break;
        case Flood::pings: frame = serverFrame(0x89, ""); break;
        case Flood::emptyContinuations: frame = serverFrame(0x00, ""); break;
        case Flood::deflatedMessages: return deflatedMessageFrame();
    }
    std::string chunk;
    while (chunk.size() < 256 * 1024) chunk += frame;
    return chunk;
}

}  // namespace

FloodServer::FloodServer(Flood flood, std::chrono::milliseconds length,
                         std::optional<CertificateFiles> certificate)
    : flood_(flood), length_(length), certificate_(std::move(certificate)) {
    server_ = std::make_unique<ScriptedServer>([this](int& fd) { serve(fd); });
}

FloodServer::~FloodServer() {
    quit_ = true;
    server_.reset();
}

std::string FloodServer::url() const {
    return std::string(certificate_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(server_->port()) + "/ws";
}

void FloodServer::serve(int fd) {
    if (served_++ > 0) return;  // the client's next attempt: closed at once
    std::unique_ptr<TLSServerSession> tls;
    std::string request;
    if (certificate_) {
        tls = std::make_unique<TLSServerSession>(fd, *certificate_);
        if (!tls->ok()) return;
        request = readHTTPHead(tls->ssl());
    } else {
        request = readHTTPHead(fd);
    }
    if (request.empty()) return;
    std::string start = upgradeAnswer(request, flood_ == Flood::deflatedMessages ? deflateAnswer : "") +
                        serverFrame(0x81, "order 1");
    // A message begun, never finished: every continuation after it belongs to it.
    if (flood_ == Flood::emptyContinuations) start += serverFrame(0x01, "");
    const std::string chunk = floodChunk(flood_);

    Side side(fd, tls ? tls->ssl() : nullptr);
    std::string_view pending = start;
    const auto end = Clock::now() + length_;
    while (!quit_ && Clock::now() < end) {
        if (pending.empty()) {
            // The chunk is whole frames: once it is all out, it starts again.
            if (!flooding_.wait(0ms)) flooding_.set();
            pending = chunk;
        }
        long n = side.writeSome(pending);
        if (n < 0) break;
        pending.remove_prefix(static_cast<size_t>(n));
        floodBytes_ += static_cast<uint64_t>(n);
        // The client's pongs (or anything else it says) are taken, so that its writes never
        // make it wait: the flood alone must be what it is busy with.
        pollfd p{fd, static_cast<short>(POLLIN | (n == 0 ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, n == 0 ? 50 : 0) > 0 && (p.revents & POLLIN) && !side.dropIncoming()) break;
    }
    ended_.set();
}

}  // namespace pctest
