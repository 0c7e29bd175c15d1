// SOCKS5 client exchange (RFC 1928), with user name and password authentication (RFC 1929).
#include <cstdint>

#include "proxy/proxyerror.hpp"
#include "net/ipliteral.hpp"
#include "proxy/socks5.hpp"

namespace pc {

namespace {

constexpr unsigned char socksVersion = 5;
constexpr unsigned char methodNoAuth = 0;
constexpr unsigned char methodUserPass = 2;
constexpr unsigned char methodNoneAcceptable = 255;
constexpr unsigned char authVersion = 1;
constexpr unsigned char commandConnect = 1;
constexpr unsigned char addrIPv4 = 1;
constexpr unsigned char addrDomain = 3;
constexpr unsigned char addrIPv6 = 4;

std::string_view replyText(unsigned char reply) {
    switch (reply) {
        case 1: return "general failure";
        case 2: return "connection forbidden";
        case 3: return "network unreachable";
        case 4: return "host unreachable";
        case 5: return "connection refused";
        case 6: return "TTL expired";
        case 7: return "command not supported";
        case 8: return "address type not supported";
        default: return "unknown error";
    }
}

// Reads exactly buf.size() bytes, never more, so nothing of the tunnelled stream is taken.
// A stream that ends before the first byte gives "EOF", one that ends part way "unexpected EOF".
Status readFull(Transport& t, std::span<unsigned char> buf) {
    size_t got = 0;
    while (got < buf.size()) {
        auto n = t.read(std::span<char>(reinterpret_cast<char*>(buf.data()) + got, buf.size() - got));
        if (!n) {
            if (n.error().is(ErrorKind::endOfStream)) return fail(got == 0 ? endOfStream() : unexpectedEOF());
            return std::unexpected(std::move(n.error()));
        }
        got += *n;
    }
    return {};
}

// The port as a decimal number; the texts say which of the two checks failed.
Result<uint16_t> parsePort(std::string_view port) {
    PortValue p = checkPort(port, socksPort);
    if (p.check == PortCheck::notANumber)
        return fail(proxyError("failed to parse port number: " + std::string(port)));
    if (p.check == PortCheck::outOfRange)
        return fail(proxyError("port number out of range: " + std::string(port)));
    return static_cast<uint16_t>(p.value);
}

// The proxy as the handshake talks to it: the transport to it, and errors that name it and the
// step that failed.
class SOCKS5Proxy {
public:
    SOCKS5Proxy(Transport& t, std::string_view address) : t_(t), address_(address) {}

    Status write(std::string_view bytes, std::string_view what) {
        auto written = t_.write(bytes);
        if (!written) return fail(socks5TransferError("write", what, address_, written.error().text));
        return {};
    }

    Status read(std::span<unsigned char> buf, std::string_view what) {
        auto got = readFull(t_, buf);
        if (!got) return fail(socks5TransferError("read", what, address_, got.error().text));
        return {};
    }

    Error says(std::string_view message) const { return socks5Error(address_, message); }
    Error cannot(std::string_view verb, std::string_view what, std::string_view cause) const {
        return socks5TransferError(verb, what, address_, cause);
    }
    Error unknownAddressType(int type) const { return socks5AddressTypeError(type, address_); }

private:
    Transport& t_;
    std::string_view address_;  // as the errors name the proxy
};

// The address part of the connect request: type, address bytes.
//   IPv4: 01 a b c d          (also for ::ffff:a.b.c.d)
//   IPv6: 04 + 16 bytes
//   name: 03 len name...      (the proxy resolves it)
Result<std::string> encodeAddress(std::string_view host) {
    std::string out;
    if (auto ip = parseIPLiteral(host)) {
        const char* bytes = reinterpret_cast<const char*>(ip->data());
        if (isMappedIPv4(*ip)) {
            out += static_cast<char>(addrIPv4);
            out.append(bytes + 12, 4);
        } else {
            out += static_cast<char>(addrIPv6);
            out.append(bytes, 16);
        }
        return out;
    }
    if (host.size() > 255) return fail(proxyError("destination host name too long: " + std::string(host)));
    out += static_cast<char>(addrDomain);
    out += static_cast<char>(host.size());
    out += host;
    return out;
}

// Greeting and the proxy's choice of method: whether it asks for the user name and password.
//   client: | 05 | nmethods | methods...   |   05 01 00, or 05 02 00 02 with credentials
//   proxy:  | 05 | method |                 |   FF: none of them acceptable
Result<bool> greet(SOCKS5Proxy& proxy, const SOCKS5Credentials& credentials) {
    const std::string& user = credentials.username;
    const std::string& pass = credentials.password;
    bool offerAuth = !user.empty() && user.size() <= 255 && pass.size() <= 255;
    std::string greeting;
    greeting += static_cast<char>(socksVersion);
    if (offerAuth) {
        greeting += '\x02';
        greeting += static_cast<char>(methodNoAuth);
        greeting += static_cast<char>(methodUserPass);
    } else {
        greeting += '\x01';
        greeting += static_cast<char>(methodNoAuth);
    }
    if (auto s = proxy.write(greeting, "greeting"); !s) return std::unexpected(std::move(s.error()));

    unsigned char choice[2];
    if (auto s = proxy.read(choice, "greeting"); !s) return std::unexpected(std::move(s.error()));
    if (choice[0] != socksVersion)
        return fail(proxy.says("has unexpected version " + std::to_string(choice[0])));
    if (choice[1] == methodNoneAcceptable) return fail(proxy.says("requires authentication"));
    return choice[1] == methodUserPass;
}

// User name and password authentication (RFC 1929).
//   client: | 01 | ulen | user... | plen | pass... |
//   proxy:  | version (not looked at) | status |   0: accepted
Status authenticate(SOCKS5Proxy& proxy, const SOCKS5Credentials& credentials) {
    const std::string& user = credentials.username;
    const std::string& pass = credentials.password;
    // Each length has one byte, so longer values cannot be sent. (Only reachable when the
    // proxy picks a method that was not offered.)
    if (user.size() > 255 || pass.size() > 255)
        return fail(proxy.cannot("write", "authentication request", "user name or password longer than 255 bytes"));
    std::string auth;
    auth += static_cast<char>(authVersion);
    auth += static_cast<char>(user.size());
    auth += user;
    auth += static_cast<char>(pass.size());
    auth += pass;
    if (auto s = proxy.write(auth, "authentication request"); !s) return s;
    unsigned char status[2];
    if (auto s = proxy.read(status, "authentication reply"); !s) return s;
    if (status[1] != 0) return fail(proxy.says("rejected username/password"));
    return {};
}

// The connect request for the target.
//   client: | 05 | 01 (connect) | 00 | address (see encodeAddress) | port (2, big-endian) |
Status requestConnect(SOCKS5Proxy& proxy, const HostPort& target, uint16_t port) {
    auto address = encodeAddress(target.host);
    if (!address) return std::unexpected(std::move(address.error()));
    std::string request;
    request += static_cast<char>(socksVersion);
    request += static_cast<char>(commandConnect);
    request += '\0';
    request += *address;
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    return proxy.write(request, "connect request");
}

// The reply, with the address the proxy bound, which is read and dropped.
//   proxy: | version (ignored) | reply | 00 | type | address | port (2) |
//          type 01: 4 bytes; 04: 16 bytes; 03: a length byte and that many bytes
Status readConnectReply(SOCKS5Proxy& proxy) {
    unsigned char reply[4];
    if (auto s = proxy.read(reply, "connect reply"); !s) return s;
    if (reply[1] != 0) return fail(proxy.says("failed to connect: " + std::string(replyText(reply[1]))));

    size_t addressLength = 0;
    switch (reply[3]) {
        case addrIPv4: addressLength = 4; break;
        case addrIPv6: addressLength = 16; break;
        case addrDomain: {
            unsigned char length[1];
            if (auto s = proxy.read(length, "domain length"); !s) return s;
            addressLength = length[0];
            break;
        }
        default:
            return fail(proxy.unknownAddressType(reply[3]));
    }
    unsigned char bound[255];
    if (addressLength > 0) {
        if (auto s = proxy.read(std::span(bound, addressLength), "address"); !s) return s;
    }
    unsigned char boundPort[2];
    return proxy.read(boundPort, "port");
}

}  // namespace

Status socks5Handshake(Transport& t, std::string_view proxyAddress,
                       const SOCKS5Credentials& credentials, const HostPort& target) {
    SOCKS5Proxy proxy(t, proxyAddress);
    // Checked before a byte goes to the proxy.
    auto port = parsePort(target.port);
    if (!port) return std::unexpected(std::move(port.error()));
    auto wantsCredentials = greet(proxy, credentials);
    if (!wantsCredentials) return std::unexpected(std::move(wantsCredentials.error()));
    if (*wantsCredentials) {
        if (auto s = authenticate(proxy, credentials); !s) return s;
    }
    if (auto s = requestConnect(proxy, target, *port); !s) return s;
    return readConnectReply(proxy);
}

}  // namespace pc
