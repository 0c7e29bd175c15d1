// Push server for the message-path benchmark: answers one WebSocket handshake, then writes
// COUNT pre-encoded frames of SIZE bytes from memory in large writes, then a close frame, and
// waits for the client's close reply. Prints "ready PORT" once listening and, at the end,
// "done SECONDS" measured from the first frame written to the close reply read.
//
//   bench-pushserver [--tls CERT KEY] [--each] PORT COUNT SIZE text|binary [IDLE_SECONDS]
//
// With IDLE_SECONDS the server sends nothing for that long after the handshake first (for
// measuring an idle client). With --tls it speaks TLS 1.3 only (wss), presenting the PEM
// certificate chain CERT with its key KEY; the frames are the same, written with SSL_write.
// With --each every frame is written on its own, as a server pushing messages as they come
// does: over TLS, one record per message.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common.hpp"

namespace {

std::string header(int byte0, size_t n) {
    std::string f(1, static_cast<char>(byte0));
    if (n < 126) {
        f += static_cast<char>(n);
    } else if (n < 65536) {
        f += static_cast<char>(126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xff);
    } else {
        f += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((uint64_t{n} >> shift) & 0xff);
    }
    return f;
}

// The accepted connection, plain or TLS.
struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;

    bool writeAll(const char* p, size_t n) {
        if (!ssl) return bench::writeAll(fd, p, n);
        size_t written = 0;
        return n == 0 || (SSL_write_ex(ssl, p, n, &written) == 1 && written == n);
    }
    ssize_t read(char* p, size_t n) {
        if (!ssl) return ::read(fd, p, n);
        size_t got = 0;
        return SSL_read_ex(ssl, p, n, &got) == 1 ? static_cast<ssize_t>(got) : -1;
    }
    bool readHead(std::string& head) {
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = read(buf, sizeof buf);
            if (n <= 0) return false;
            head.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
};

SSL_CTX* serverContext(const char* cert, const char* key) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_num_tickets(ctx, 0);  // nothing to resume: the clients keep no sessions
    if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

}  // namespace

int main(int argc, char** argv) {
    SSL_CTX* tls = nullptr;
    if (argc >= 4 && std::strcmp(argv[1], "--tls") == 0) {
        tls = serverContext(argv[2], argv[3]);
        if (!tls) return 1;
        argv += 3;
        argc -= 3;
    }
    bool each = argc >= 2 && std::strcmp(argv[1], "--each") == 0;
    if (each) {
        argv += 1;
        argc -= 1;
    }
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s [--tls CERT KEY] [--each] PORT COUNT SIZE text|binary [IDLE_SECONDS]\n",
                     argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    int port = std::atoi(argv[1]);
    size_t count = std::strtoull(argv[2], nullptr, 10);
    size_t size = std::strtoull(argv[3], nullptr, 10);
    bool binary = std::strcmp(argv[4], "binary") == 0;
    int idleSeconds = argc > 5 ? std::atoi(argv[5]) : 0;

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 4) != 0) {
        std::perror("listen");
        return 1;
    }
    // A run that goes wrong (a client that never comes) ends instead of holding the script.
    alarm(180);
    std::printf("ready %d\n", port);
    std::fflush(stdout);

    Conn conn;
    conn.fd = accept(listener, nullptr, nullptr);
    if (conn.fd < 0) return 1;
    if (tls) {
        conn.ssl = SSL_new(tls);
        SSL_set_fd(conn.ssl, conn.fd);
        if (SSL_accept(conn.ssl) != 1) {
            ERR_print_errors_fp(stderr);
            return 1;
        }
    }
    std::string head;
    if (!conn.readHead(head)) return 1;
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + bench::acceptKey(bench::headerValue(head, "Sec-WebSocket-Key")) +
                         "\r\n\r\n";
    if (!conn.writeAll(answer.data(), answer.size())) return 1;
    if (idleSeconds > 0) std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));

    // One block of frames, written again and again: large writes, no per-message work (a block
    // of one frame with --each).
    std::string payload(size, 'm');
    std::string oneFrame = header(binary ? 0x82 : 0x81, size) + payload;
    size_t perBlock = each ? 1 : std::max<size_t>(1, std::min(count, (4u << 20) / oneFrame.size()));
    std::string block;
    block.reserve(perBlock * oneFrame.size());
    for (size_t i = 0; i < perBlock; ++i) block += oneFrame;

    auto start = std::chrono::steady_clock::now();
    size_t sent = 0;
    while (sent < count) {
        size_t n = std::min(perBlock, count - sent);
        if (!conn.writeAll(block.data(), n * oneFrame.size())) return 1;
        sent += n;
    }
    const char closeFrame[] = {'\x88', 2, '\x03', '\xe8'};
    if (!conn.writeAll(closeFrame, sizeof closeFrame)) return 1;
    // The client answers the close only after it has read, and logged, every message before it.
    char reply[64];
    ssize_t got = conn.read(reply, sizeof reply);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("done %.3f %s\n", seconds, got > 0 && (reply[0] & 0x0f) == 8 ? "close-reply" : "no-reply");
    std::fflush(stdout);
    if (conn.ssl) SSL_free(conn.ssl);
    close(conn.fd);
    close(listener);
    return 0;
}
