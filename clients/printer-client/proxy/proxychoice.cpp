// Which proxy, if any, a link goes through: the environment read once, NO_PROXY matching,
// the loopback and CGI rules.
#include <algorithm>
#include <array>
#include <cstdlib>

#include "proxy/proxyerror.hpp"
#include "base/ascii.hpp"
#include "net/ipliteral.hpp"
#include "proxy/proxychoice.hpp"

namespace pc {

namespace {

bool isLoopbackIP(const IPBytes& ip) {
    if (isMappedIPv4(ip)) return ip[12] == 127;
    static constexpr IPBytes v6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return ip == v6Loopback;
}

// An IP range; IPv4 ranges are held as ranges of mapped addresses (prefix + 96).
struct CIDR {
    IPBytes base{};
    int bits = 0;

    bool contains(const IPBytes& ip) const {
        int full = bits / 8;
        if (!std::equal(base.begin(), base.begin() + full, ip.begin())) return false;
        int rest = bits % 8;
        if (rest == 0) return true;
        unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
        return (base[full] & mask) == (ip[full] & mask);
    }
};

std::optional<CIDR> parseCIDR(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto addr = text.substr(0, slash);
    auto len = text.substr(slash + 1);
    if (len.empty() || len.size() > 3) return std::nullopt;
    int bits = 0;
    for (char c : len) {
        if (c < '0' || c > '9') return std::nullopt;
        bits = bits * 10 + (c - '0');
    }
    auto ip = parseIPLiteral(addr);
    if (!ip) return std::nullopt;
    bool v4 = addr.find(':') == std::string_view::npos;
    if (bits > (v4 ? 32 : 128)) return std::nullopt;
    return CIDR{*ip, v4 ? bits + 96 : bits};
}

// Splits one NO_PROXY entry into host and port: "name:80", "[::1]:80", "[::1]", "name".
// A bare IPv6 address has several colons and no port.
void splitEntry(std::string_view entry, std::string_view& host, std::string_view& port) {
    host = entry;
    port = {};
    if (!entry.empty() && entry.front() == '[') {
        auto close = entry.find(']');
        if (close == std::string_view::npos) return;
        host = entry.substr(1, close - 1);
        auto after = entry.substr(close + 1);
        if (!after.empty() && after.front() == ':') port = after.substr(1);
        return;
    }
    auto colon = entry.rfind(':');
    if (colon == std::string_view::npos || entry.find(':') != colon) return;
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
}

std::string_view getVariable(const char* upper, const char* lowerName, const char** which) {
    for (const char* name : {upper, lowerName}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            if (which) *which = name;
            return value;
        }
    }
    return {};
}

// The proxy URL a variable's value names, or nullopt when it names none that can be used.
std::optional<URL> proxyURLFrom(std::string_view value) {
    if (value.empty()) return std::nullopt;
    auto parsed = parseURL(value);
    auto known = [](const URL& u) {
        return u.scheme == "http" || u.scheme == "https" || u.scheme == "socks5";
    };
    if (parsed && known(*parsed)) return *parsed;
    // A bare "host:port" (or something that only reads as a URL with a prefix) names an
    // HTTP proxy.
    std::string prefixed = "http://";
    prefixed += value;
    parsed = parseURL(prefixed);
    if (!parsed) return std::nullopt;
    return *parsed;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::fromProcess() {
    ProxyEnvironment env;
    const char* which = nullptr;
    env.httpProxy = getVariable("HTTP_PROXY", "http_proxy", &which);
    if (which) env.httpProxyVariable = which;
    env.httpsProxy = getVariable("HTTPS_PROXY", "https_proxy", nullptr);
    env.noProxy = getVariable("NO_PROXY", "no_proxy", nullptr);
    const char* method = std::getenv("REQUEST_METHOD");
    env.cgi = method && *method;
    return env;
}

bool isLoopbackHost(std::string_view host) {
    if (lowerCase(host) == "localhost") return true;
    auto ip = parseIPLiteral(host);
    return ip && isLoopbackIP(*ip);
}

bool noProxyMatches(std::string_view noProxy, std::string_view hostIn, std::string_view port) {
    // Written by people: any ASCII white space around a name or an entry is dropped.
    std::string host = lowerCase(trimBlanks(hostIn, Blanks::asciiWhitespace));
    auto hostIP = parseIPLiteral(host);
    size_t pos = 0;
    while (pos <= noProxy.size()) {
        auto comma = noProxy.find(',', pos);
        if (comma == std::string_view::npos) comma = noProxy.size();
        std::string entry = lowerCase(trimBlanks(noProxy.substr(pos, comma - pos), Blanks::asciiWhitespace));
        pos = comma + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;

        if (auto range = parseCIDR(entry)) {
            if (hostIP && range->contains(*hostIP)) return true;
            continue;
        }
        // A bare address, IPv6 ones included, before any attempt to split off a port.
        std::string_view entryHost = entry, entryPort;
        if (!parseIPLiteral(entry)) splitEntry(entry, entryHost, entryPort);
        if (entryHost.empty()) continue;
        bool portMatches = entryPort.empty() || entryPort == port;

        if (auto ip = parseIPLiteral(entryHost)) {
            if (hostIP && *hostIP == *ip && portMatches) return true;
            continue;
        }
        // "*.name" and ".name" match only below the name; "name" matches itself as well.
        std::string_view name = entryHost;
        bool matchSelf = true;
        if (name.starts_with("*.")) name.remove_prefix(1);
        if (name.starts_with('.')) {
            matchSelf = false;
            name.remove_prefix(1);
        }
        if (name.empty()) continue;
        bool below = host.size() > name.size() && host.ends_with(name) &&
                     host[host.size() - name.size() - 1] == '.';
        if ((below || (matchSelf && host == name)) && portMatches) return true;
    }
    return false;
}

Result<std::optional<URL>> chooseProxy(const ProxyEnvironment& env, std::string_view scheme,
                                       const HostPort& target) {
    std::optional<URL> proxy;
    if (scheme == "ws") {
        proxy = proxyURLFrom(env.httpProxy);
        // Under CGI a client could set HTTP_PROXY through a "Proxy:" request header, so the
        // variable cannot be trusted there.
        if (proxy && env.cgi) {
            std::string variable = env.httpProxyVariable.empty() ? "HTTP_PROXY" : env.httpProxyVariable;
            return fail(proxyError("refusing to use " + variable +
                                   " value because REQUEST_METHOD is set (CGI environment)"));
        }
    } else if (scheme == "wss") {
        proxy = proxyURLFrom(env.httpsProxy);
    }
    if (!proxy) return std::optional<URL>{};
    if (isLoopbackHost(target.host)) return std::optional<URL>{};
    if (noProxyMatches(env.noProxy, target.host, target.port)) return std::optional<URL>{};
    return proxy;
}

Result<std::optional<URL>> chooseProxy(std::string_view scheme, const HostPort& target) {
    static const ProxyEnvironment env = ProxyEnvironment::fromProcess();
    return chooseProxy(env, scheme, target);
}

}  // namespace pc
