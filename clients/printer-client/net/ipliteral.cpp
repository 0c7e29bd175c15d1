/*
 * Reads dotted IPv4 or IPv6 text into 16 bytes, putting IPv4 behind the mapped prefix, and strips
 * brackets from a host.
 */
#include "net/ipliteral.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace pc {
namespace {

constexpr std::array<unsigned char, 12> mappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<IPBytes> parseIPLiteral(std::string_view text) {
    // The longest IPv6 text is 45 bytes; anything much longer is no address.
    if (text.empty() || text.size() > 64) return std::nullopt;
    // inet_pton needs a NUL-terminated string; the 64-byte cap above leaves room for the
    // terminator.
    char buf[65];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    IPBytes ip{};
    unsigned char v4[4];
    if (inet_pton(AF_INET, buf, v4) == 1) {
        std::copy(mappedPrefix.begin(), mappedPrefix.end(), ip.begin());
        std::copy(v4, v4 + 4, ip.begin() + 12);
        return ip;
    }
    if (inet_pton(AF_INET6, buf, ip.data()) == 1) return ip;
    return std::nullopt;
}

bool isMappedIPv4(const IPBytes& ip) {
    return std::equal(mappedPrefix.begin(), mappedPrefix.end(), ip.begin());
}

std::string_view stripBrackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace pc
