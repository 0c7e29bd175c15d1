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

    static ProxyEnvironment fromProcess();
};

// The proxy for a link to scheme://host:port, or nullopt for a direct connection.
// `host` is the URL's host name (no brackets), `port` the effective port.
Result<std::optional<URL>> chooseProxy(const ProxyEnvironment& env, std::string_view scheme,
                                       std::string_view host, std::string_view port);

// The same with the process's environment, read once on first use.
Result<std::optional<URL>> chooseProxy(std::string_view scheme, std::string_view host,
                                       std::string_view port);

// Connects to the proxy and opens a tunnel to `targetHost`:`targetPort` through it
// (CONNECT for "http", SOCKS5 for "socks5"). `targetHost` is as it goes on the wire
// (IDNA ASCII form, IPv6 without brackets).
Result<std::unique_ptr<Transport>> dialThroughProxy(const URL& proxy, std::string_view targetHost,
                                                    std::string_view targetPort, Deadline deadline);

}  // namespace pc
