// The proxy choice and NO_PROXY matching on arbitrary environment values and targets.
// Properties: the choice is a function of its inputs; loopback targets and NO_PROXY matches
// always go direct; a chosen proxy is an http or socks5 URL with a host.
#include <cstdint>
#include <string>

#include "fuzzsupport.hpp"
#include "proxy/proxychoice.hpp"

using pcfuzz::printable;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pcfuzz::FuzzInput in(data, size);
    uint8_t mode = in.byte();
    pc::ProxyEnvironment env;
    env.cgi = mode & 1;
    env.httpProxyVariable = mode & 2 ? "http_proxy" : "HTTP_PROXY";
    std::string_view scheme = mode & 4 ? "wss" : "ws";
    env.httpProxy = in.field();
    env.httpsProxy = in.field();
    env.noProxy = in.field();
    std::string host(in.field());
    std::string port(in.rest());

    bool matches = pc::noProxyMatches(env.noProxy, host, port);
    FUZZ_CHECK(matches == pc::noProxyMatches(env.noProxy, host, port), "NO_PROXY match not stable");
    bool loopback = pc::isLoopbackHost(host);

    auto choice = pc::chooseProxy(env, scheme, {host, port});
    auto again = pc::chooseProxy(env, scheme, {host, port});
    FUZZ_CHECK(choice.has_value() == again.has_value(), "choice not stable");
    if (!choice) {
        FUZZ_CHECK(!choice.error().text.empty() && choice.error().text == again.error().text,
                   "choice error %s", printable(choice.error().text).c_str());
        return 0;
    }
    FUZZ_CHECK(*choice == *again, "choice not stable");
    if (!*choice) return 0;
    FUZZ_CHECK(!loopback, "proxy for loopback host %s", printable(host).c_str());
    FUZZ_CHECK(!matches, "proxy for %s:%s though NO_PROXY %s matches", printable(host).c_str(),
               printable(port).c_str(), printable(env.noProxy).c_str());
    const pc::URL& proxy = **choice;
    FUZZ_CHECK(proxy.scheme == "http" || proxy.scheme == "https" || proxy.scheme == "socks5" ||
                   proxy.scheme == "socks5h",
               "proxy scheme %s", printable(proxy.scheme).c_str());
    return 0;
}
