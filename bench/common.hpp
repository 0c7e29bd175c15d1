// Bits shared by the bench programs: the handshake's accept key and a read-until helper.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <string>
#include <string_view>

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

inline bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace bench
