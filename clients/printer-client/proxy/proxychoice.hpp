// Which proxy, if any, a link goes through: the environment read once, NO_PROXY matching,
// the loopback and CGI rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/url.hpp"
#include "net/hostport.hpp"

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

// The proxy for a link to scheme://target, or nullopt for a direct connection. The target's
// host is the URL's host name (no brackets), its port the effective port.
Result<std::optional<URL>> chooseProxy(const ProxyEnvironment& env, std::string_view scheme,
                                       const HostPort& target);

// The same with the process's environment, read once on first use.
Result<std::optional<URL>> chooseProxy(std::string_view scheme, const HostPort& target);

// Whether a NO_PROXY list sends host:port direct. `host` has no brackets; `port` is the
// effective port. Loopback is not this function's business (chooseProxy handles it).
bool noProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port);

// Whether `host` is "localhost" or a loopback address (127.0.0.0/8, ::1, IPv4-mapped forms).
bool isLoopbackHost(std::string_view host);

}  // namespace pc
