// Proxy tunnels through real proxies, tinyproxy (HTTP CONNECT) and microsocks (SOCKS5), with
// their credentials: the tunnel alone, and the whole client through them.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "proxy/proxy.hpp"
#include "support/process.hpp"
#include "support/proxyfixture.hpp"
#include "support/scriptedserver.hpp"
#include "support/socketio.hpp"
#include "support/wsbytes.hpp"

namespace {

using namespace std::chrono_literals;
using pctest::expectPingPong;
using pctest::pongScript;
using pctest::proxyURL;
using pctest::ScriptedServer;

using pctest::haveProgram;

// Readiness is only an EXPECT, so a proxy that failed to start is still returned with its output
// and the test fails later, at the dial, with that output attached.
std::unique_ptr<pctest::RealProxy> startTinyproxy(int targetPort) {
    auto p = pctest::startTinyproxy(targetPort);
    EXPECT_TRUE(p->ready) << p->process->output();
    return p;
}

// Unlike startTinyproxy this takes no target port; the parameterized cases wrap it in a lambda to
// fit the common start signature.
std::unique_ptr<pctest::RealProxy> startMicrosocks() {
    auto p = pctest::startMicrosocks();
    EXPECT_TRUE(p->ready) << p->process->output();
    return p;
}

TEST(RealProxies, TinyproxyWithBasicAuth) {
    if (!haveProgram("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy not installed";
    // The target runs pongScript on every connection it accepts; expectPingPong below drives it
    // through the tunnel.
    ScriptedServer target([](int& fd) { pongScript(fd); });
    auto proxy = startTinyproxy(target.port());
    std::string base = "127.0.0.1:" + std::to_string(proxy->port);

    // The tunnel is asked for push.test and the target's port; the credentials travel in the proxy
    // URL, and the whole dial has ten seconds.
    auto t = pc::dialThroughProxy(proxyURL("http://user:pass@" + base), {"push.test",
                                  std::to_string(target.port())}, pc::Deadline::after(10s), pc::Waiter::plain());
    ASSERT_TRUE(t) << t.error().text << "\n" << proxy->process->output();
    expectPingPong(*t->transport);
    // Exactly one connection shows the first tunnel reached the target; the refused dial below is
    // expected to stop at the proxy.
    EXPECT_EQ(target.connections(), 1);

    auto refused = pc::dialThroughProxy(proxyURL("http://user:wrong@" + base), {"push.test",
                                        std::to_string(target.port())}, pc::Deadline::after(10s), pc::Waiter::plain());
    ASSERT_FALSE(refused);
    // tinyproxy answers wrong credentials with 401 or 407 depending on its version; either way
    // the reason phrase is the whole text.
    EXPECT_TRUE(refused.error().text == "Unauthorized" ||
                refused.error().text == "Proxy Authentication Required")
        << refused.error().text;
}

TEST(RealProxies, MicrosocksWithUserAndPassword) {
    if (!haveProgram("/usr/bin/microsocks")) GTEST_SKIP() << "microsocks not installed";
    ScriptedServer target([](int& fd) { pongScript(fd); });
    auto proxy = startMicrosocks();
    std::string base = "127.0.0.1:" + std::to_string(proxy->port);

    auto t = pc::dialThroughProxy(proxyURL("socks5://user:pass@" + base), {"push.test",
                                  std::to_string(target.port())}, pc::Deadline::after(10s), pc::Waiter::plain());
    ASSERT_TRUE(t) << t.error().text << "\n" << proxy->process->output();
    expectPingPong(*t->transport);
    EXPECT_EQ(target.connections(), 1);

    auto refused = pc::dialThroughProxy(proxyURL("socks5://user:wrong@" + base), {"push.test",
                                        std::to_string(target.port())}, pc::Deadline::after(10s), pc::Waiter::plain());
    ASSERT_FALSE(refused);
    // The error names the proxy by the same host and port the URL was built from.
    EXPECT_EQ(refused.error().text, "proxy: SOCKS5 proxy at " + base + " rejected username/password");

    // With no credentials at all, the proxy refuses the method itself, which gives a different
    // text from a wrong password.
    auto anonymous = pc::dialThroughProxy(proxyURL("socks5://" + base), {"push.test",
                                          std::to_string(target.port())}, pc::Deadline::after(10s), pc::Waiter::plain());
    ASSERT_FALSE(anonymous);
    EXPECT_EQ(anonymous.error().text, "proxy: SOCKS5 proxy at " + base + " requires authentication");
}

// --- the whole client through real proxies ------------------------------------------------

namespace e2e {

// Runs the client with `proxyValue` as HTTP_PROXY against ws://push.test:PORT/ws, a name only
// the proxy can resolve, and expects the server's message in its log.
void clientThroughProxy(const std::string& proxyValue, int targetPort, ScriptedServer& target) {
    // The port is the target's, but the host is a name, so only the proxy can turn it into the
    // loopback server.
    std::string url = "ws://push.test:" + std::to_string(targetPort) + "/ws";
    // The lower-case and NO_PROXY variables and REQUEST_METHOD are removed, so the runner's own
    // environment cannot change the route that HTTP_PROXY sets.
    pctest::ChildProcess client({.argv = {PRINTER_CLIENT_BIN, "-server", url, "-name", "dev"},
                                 .setEnv = {"HTTP_PROXY=" + proxyValue},
                                 .unsetEnv = {"http_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}});
    // "[dev]" comes from the -name argument; this line is logged once the target's text frame has
    // arrived through the proxy.
    ASSERT_TRUE(client.waitForOutput("[dev] message: order 1", 20s)) << client.output();
    client.signal(SIGTERM);
    ASSERT_TRUE(client.wait(5s)) << client.output();
    // SIGTERM ends an open link without a "disconnected" line.
    EXPECT_EQ(client.output().find("disconnected"), std::string::npos) << client.output();
    // The password "pass" from the proxy URL must not show up anywhere in the client's output.
    EXPECT_EQ(client.output().find("pass"), std::string::npos) << client.output();
    EXPECT_EQ(target.connections(), 1);
}

// The Host header the target sees is handed back to the test through seenHost, with m guarding
// both the write here and the read in the test.
std::function<void(int&)> pushScript(std::mutex& m, std::string& seenHost) {
    return [&m, &seenHost](int& fd) {
        std::string request = pctest::readHTTPHead(fd);
        {
            std::lock_guard lock(m);
            // The Host header shows which name and port the client asked for, as opposed to the
            // proxy's address.
            seenHost = pctest::headerValue(request, "Host");
        }
        // The upgrade answer and one text frame (0x81, a final text frame) go out in one write.
        pctest::writeAll(fd, pctest::upgradeAnswer(request) + pctest::serverFrame(0x81, "order 1"));
        // The connection is held open until the client closes it, so the link stays up until
        // SIGTERM.
        pctest::readUntilClosed(fd, 20s);
    };
}

}  // namespace e2e

// The same client run through each real proxy with its credentials.
struct ProxyCase {
    const char* name;
    const char* program;
    const char* scheme;
    // Gets the target's port; the microsocks case ignores it.
    std::unique_ptr<pctest::RealProxy> (*start)(int targetPort);
};

void PrintTo(const ProxyCase& c, std::ostream* out) { *out << c.name; }

class ClientThroughProxy : public testing::TestWithParam<ProxyCase> {};

TEST_P(ClientThroughProxy, ReachesThePushServer) {
    const ProxyCase& c = GetParam();
    if (!haveProgram(c.program)) GTEST_SKIP() << c.program << " is not installed";
    std::mutex m;
    std::string seenHost;
    ScriptedServer target(e2e::pushScript(m, seenHost));
    auto proxy = c.start(target.port());
    e2e::clientThroughProxy(std::string(c.scheme) + "://user:pass@127.0.0.1:" + std::to_string(proxy->port),
                            target.port(), target);
    // Taken before reading seenHost, which the server's script writes under the same mutex.
    std::lock_guard lock(m);
    // The client must have sent the name and the target's port, not the proxy's address.
    EXPECT_EQ(seenHost, "push.test:" + std::to_string(target.port()));
}

// Each instance is named after its case, e.g. ClientThroughProxy/TinyproxyWithBasicAuth.
INSTANTIATE_TEST_SUITE_P(
    RealProxies, ClientThroughProxy,
    testing::Values(ProxyCase{"TinyproxyWithBasicAuth", "/usr/bin/tinyproxy", "http", startTinyproxy},
                    ProxyCase{"MicrosocksWithUserAndPassword", "/usr/bin/microsocks", "socks5",
                              [](int) { return startMicrosocks(); }}),
    [](const testing::TestParamInfo<ProxyCase>& info) { return std::string(info.param.name); });

}  // namespace
