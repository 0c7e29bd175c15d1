// The floor for the message-path benchmark: the least a client can do for the same job.
// Raw socket, one handshake without checks, large reads, frames parsed in place, and exactly
// one write(2) of a preformatted log line per message to standard error. Answers the
// server's close frame and exits, printing "cpu SECONDS maxrss KIB" on standard output.
//
//   bench-floor PORT
#include <arpa/inet.h>
#include <netinet/in.h>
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

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    int fd = bench::connectLoopback(argv[1]);
    if (fd < 0) return 1;
    std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    bench::writeAll(fd, request.data(), request.size());
    std::string head;
    if (!bench::readHead(fd, head)) return 1;

    // Buffer of unparsed bytes; grows only when a single frame is larger than it.
    std::vector<char> buf(256 * 1024);
    size_t start = 0, end = 0;
    std::string rest = head.substr(head.find("\r\n\r\n") + 4);
    std::memcpy(buf.data(), rest.data(), rest.size());
    end = rest.size();

    if (!bench::logFrames(
            buf, start, end, [&](char* p, size_t n) { return ::read(fd, p, n); },
            [&](const char* p, size_t n) { bench::writeAll(fd, p, n); }))
        return 1;
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    double cpu = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    std::printf("cpu %.3f maxrss %ld\n", cpu, ru.ru_maxrss);
    close(fd);
    return 0;
}
