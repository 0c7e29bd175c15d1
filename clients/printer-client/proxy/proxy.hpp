// Proxy choice from the environment (read once), NO_PROXY matching, CONNECT and SOCKS5 tunnels.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "deadline.hpp"
#include "error.hpp"
#include "transport.hpp"
#include "url.hpp"

namespace pc {

// The proxy variables as read from the environment.
struct ProxyEnvironment {
    std::string httpProxy;   // HTTP_PROXY, else http_proxy
    std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
    std::string noProxy;     // NO_PROXY, else no_proxy
    bool cgi = false;        // REQUEST_METHOD set and not empty
    // Name of the variable httpProxy came from ("HTTP_PROXY" or "http_proxy"), for the CGI
    // refusal; empty means "HTTP_PROXY".
    std::string httpProxyVariable;

    // Reads the variables now (upper-case name first; an empty value counts as unset).
    static ProxyEnvironment fromProcess();
};

// The proxy for a link to scheme://host:port, or nullopt for a direct connection.
// `host` is the URL's host name (no brackets), `port` the effective port.
Result<std::optional<URL>> chooseProxy(const ProxyEnvironment& env, std::string_view scheme,
                                       std::string_view host, std::string_view port);

// The same with the process's environment, read once on first use.
Result<std::optional<URL>> chooseProxy(std::string_view scheme, std::string_view host,
                                       std::string_view port);

// Whether a NO_PROXY list sends host:port direct. `host` has no brackets; `port` is the
// effective port. Loopback is not this function's business (chooseProxy handles it).
bool noProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port);

// Whether `host` is "localhost" or a loopback address (127.0.0.0/8, ::1, IPv4-mapped forms).
bool isLoopbackHost(std::string_view host);

// Connects to the proxy and opens a tunnel to `targetHost`:`targetPort` through it
// (CONNECT for "http", SOCKS5 for "socks5"). `targetHost` is as it goes on the wire
// (IDNA ASCII form, IPv6 without brackets). The returned transport still carries `deadline`
// as its read and write deadline; on failure the connection to the proxy is closed.
Result<std::unique_ptr<Transport>> dialThroughProxy(const URL& proxy, std::string_view targetHost,
                                                    std::string_view targetPort, Deadline deadline);

// HTTP CONNECT over an open connection to the proxy: writes the request, reads the answer
// through a buffer of its own (dropped afterwards). Succeeds on status 200.
Status connectHandshake(Transport& proxyConnection, const URL& proxy, std::string_view targetHost,
                        std::string_view targetPort);

// SOCKS5 exchange (greeting, optional user/password authentication, connect request and
// reply) over an open connection to the proxy. `proxyAddress` is the proxy's host:port as
// written in its URL; it only appears in error texts.
struct SOCKS5Credentials {
    std::string username;
    std::string password;
};
Status socks5Handshake(Transport& proxyConnection, std::string_view proxyAddress,
                       const SOCKS5Credentials& credentials, std::string_view targetHost,
                       std::string_view targetPort);

}  // namespace pc
