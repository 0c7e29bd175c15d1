// Tunnels through the chosen proxy: dial it, then CONNECT or SOCKS5 over the connection.
#include "proxy/proxyerror.hpp"
#include "proxy/proxy.hpp"

#include "net/tcp.hpp"
#include "proxy/connecttunnel.hpp"
#include "proxy/socks5.hpp"

namespace pc {

Result<TCPConnection> dialThroughProxy(const URL& proxy, const HostPort& target, Deadline deadline,
                                       const Waiter& waiter) {
    // Checked before any connection: only these two kinds of proxy can carry a link.
    if (proxy.scheme != "http" && proxy.scheme != "socks5")
        return fail(proxyError("unknown scheme: " + proxy.scheme));

    std::string port = proxy.port();
    if (port.empty()) {
        if (proxy.scheme == "http") {
            port = "80";
        } else {
            // A SOCKS5 proxy has no well-known port to fall back on.
            return fail(networkError("dial", "", "address " + proxy.host + ": missing port in address"));
        }
    }
    auto connection = dialTCP({proxy.hostname(), port}, deadline, waiter);
    if (!connection) return std::unexpected(std::move(connection.error()));
    Transport& t = *connection->transport;
    t.setDeadline(deadline);

    Status tunnel = proxy.scheme == "http"
                        ? connectHandshake(t, proxy, target)
                        : socks5Handshake(t, proxy.host, {proxy.username, proxy.password}, target);
    if (!tunnel) {
        t.close();
        return std::unexpected(std::move(tunnel.error()));
    }
    return connection;
}

}  // namespace pc
