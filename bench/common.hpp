// Bits shared by the bench programs: the handshake's accept key, a read-until helper and the
// floor's message loop.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
inline std::string acceptKey(std::string_view key) {
    std::string input(key);
    input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, sizeof digest);
    return std::string(reinterpret_cast<char*>(out), n);
}

// Reads from fd until `head` holds "\r\n\r\n"; returns false on EOF or error.
// Bytes after the blank line stay in `head`.
inline bool readHead(int fd, std::string& head) {
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        head.append(buf, n);
    }
    return true;
}

// Value of a header in a head, matched case-sensitively on the usual spelling.
inline std::string headerValue(const std::string& head, std::string_view name) {
    std::string needle = "\r\n" + std::string(name) + ": ";
    auto at = head.find(needle);
    if (at == std::string::npos) return {};
    at += needle.size();
    return head.substr(at, head.find("\r\n", at) - at);
}

// A TCP connection to 127.0.0.1:port (decimal text), or -1.
inline int connectLoopback(const char* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    return fd;
}

inline bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The floor's message loop: `buf` holds the bytes [start, end) already received; frames are parsed in
// place and each message costs one write(2) of a preformatted log line (date text made once a
// second). `readMore(p, n)` reads at most n bytes into p and returns the count, <= 0 at the end;
// `reply(p, n)` writes the close reply. Returns whether the server's close frame came.
template <class ReadMore, class Reply>
bool logFrames(std::vector<char>& buf, size_t start, size_t end, ReadMore readMore, Reply reply) {
    std::string line;
    time_t lastSecond = 0;
    char stamp[32] = {};
    const std::string prefix = "[bench] message: ";
    for (;;) {
        size_t have = end - start;
        const auto* p = reinterpret_cast<const unsigned char*>(buf.data() + start);
        size_t need = 2;
        uint64_t length = 0;
        bool whole = false;
        if (have >= 2) {
            size_t len7 = p[1] & 0x7f;
            need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
            if (have >= need) {
                length = len7;
                if (len7 >= 126) {
                    length = 0;
                    for (size_t i = 2; i < need; ++i) length = length << 8 | p[i];
                }
                need += length;
                whole = have >= need;
            }
        }
        if (whole) {
            int op = p[0] & 0x0f;
            const char* payload = buf.data() + start + (need - length);
            if (op == 8) {
                const char closeReply[] = {'\x88', '\x82', 0, 0, 0, 0, '\x03', '\xe8'};
                reply(closeReply, sizeof closeReply);
                return true;
            }
            time_t now = time(nullptr);
            if (now != lastSecond) {
                tm local;
                localtime_r(&now, &local);
                strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
                lastSecond = now;
            }
            line.assign(stamp);
            line += prefix;
            line.append(payload, length);
            line += '\n';
            [[maybe_unused]] auto w = ::write(2, line.data(), line.size());
            start += need;
            continue;
        }
        // Not a whole frame: make room at the front, grow if the frame is larger than the buffer.
        std::memmove(buf.data(), buf.data() + start, have);
        start = 0;
        end = have;
        if (need > buf.size()) buf.resize(need);
        auto n = readMore(buf.data() + end, buf.size() - end);
        if (n <= 0) return false;
        end += static_cast<size_t>(n);
    }
}

}  // namespace bench
