// The floor for the wss benchmark: the least any wss client can do for the same job. OpenSSL
// with verification on (the bundle named by SSL_CERT_FILE, the address checked against the
// certificate), one SSL_read loop into a large buffer, frames parsed in place, and exactly one
// write(2) of a preformatted log line per message to standard error. Answers the server's
// close frame and exits, printing "cpu SECONDS maxrss KIB" on standard output.
//
//   bench-floor-tls PORT [connect]
//
// With "connect" it writes "connected" to standard error once the WebSocket handshake is
// answered, prints its figures and exits: the start-to-connected cost.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common.hpp"

namespace {

bool sslWriteAll(SSL* ssl, const char* p, size_t n) {
    size_t written = 0;
    return SSL_write_ex(ssl, p, n, &written) == 1 && written == n;
}

void printUsage() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    double cpu = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    std::printf("cpu %.3f maxrss %ld\n", cpu, ru.ru_maxrss);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    bool connectOnly = argc > 2 && std::strcmp(argv[2], "connect") == 0;
    const char* bundle = std::getenv("SSL_CERT_FILE");
    if (!bundle) return 2;

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx, bundle, nullptr) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }

    int fd = bench::connectLoopback(argv[1]);
    if (fd < 0) return 1;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    if (SSL_connect(ssl) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }

    std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    sslWriteAll(ssl, request.data(), request.size());

    // Buffer of unparsed bytes; grows only when a single frame is larger than it.
    std::vector<char> buf(256 * 1024);
    size_t start = 0, end = 0;
    for (;;) {
        std::string_view got(buf.data(), end);
        if (auto at = got.find("\r\n\r\n"); at != std::string_view::npos) {
            start = at + 4;
            break;
        }
        size_t n = 0;
        if (SSL_read_ex(ssl, buf.data() + end, buf.size() - end, &n) != 1) return 1;
        end += n;
    }
    if (connectOnly) {
        const char line[] = "connected\n";
        [[maybe_unused]] auto w = ::write(2, line, sizeof line - 1);
        printUsage();
        return 0;
    }

    if (!bench::logFrames(
            buf, start, end, [&](char* p, size_t n) -> ssize_t {
                size_t got = 0;
                return SSL_read_ex(ssl, p, n, &got) == 1 ? static_cast<ssize_t>(got) : -1;
            },
            [&](const char* p, size_t n) { sslWriteAll(ssl, p, n); }))
        return 1;
    printUsage();
    SSL_shutdown(ssl);
    close(fd);
    return 0;
}
