/*
 * Answers every proxy question with a direct connection and fails any tunnel attempt. The
 * environment is never read, so both chooseProxy overloads give nullopt and dialThroughProxy
 * always returns an error.
 */
#include "proxy.hpp"

namespace pc {
// Placeholder; replaced by the real proxy choice and tunnels.
ProxyEnvironment ProxyEnvironment::fromProcess() { return {}; }
Result<std::optional<URL>> chooseProxy(const ProxyEnvironment&, std::string_view,
                                       std::string_view, std::string_view) {
    // An empty optional, not an error, so callers go on to connect directly.
    return std::optional<URL>{};
}
Result<std::optional<URL>> chooseProxy(std::string_view, std::string_view, std::string_view) {
    return std::optional<URL>{};
}
Result<std::unique_ptr<Transport>> dialThroughProxy(const URL&, std::string_view, std::string_view,
                                                    Deadline) {
    return fail("proxy: not implemented");
}
}  // namespace pc
