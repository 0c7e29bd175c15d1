// Dead links: the server or the proxy vanishes without FIN or RST while the client is connected.
// The client must notice in the keep-alive detection time, 15 s idle + 15 s x the probe count,
// whether the link was idle, a message was half received, or a pong was still unacknowledged,
// and report it as a timed-out read. Each case runs the real client in its own network
// namespace with a lowered probe count, so that it takes 30 to 60 s instead of 150 s.
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/scriptedserver.hpp"
#include "support/socketio.hpp"
#include "support/wsbytes.hpp"
#include "support/proxyfixture.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pctest::ChildProcess;
using pctest::Direction;
using pctest::ScriptedServer;

// Where the link is when its peer vanishes.
enum class Moment {
    idle,          // between messages, nothing unacknowledged
    midMessage,    // half of a frame has arrived
    pongInFlight,  // the client's pong is not acknowledged yet
};

// What vanishes: the server itself, or the proxy the link runs through.
enum class Path { direct, connectProxy, socksProxy };

struct DeadLinkCase {
    const char* name;
    Path path;
    Moment moment;
    int probes;  // net.ipv4.tcp_keepalive_probes in the namespace; 0 keeps the kernel's
};

void PrintTo(const DeadLinkCase& c, std::ostream* out) { *out << c.name; }

std::string caseName(const testing::TestParamInfo<DeadLinkCase>& info) { return info.param.name; }

// A push server that upgrades every connection, sends "hello" (and, mid-message, the first half
// of the next message's frame), hands the socket to the test and holds it until released.
struct PushServer {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<int> connection;
    ScriptedServer server;
    explicit PushServer(Moment moment)
        : server([this, moment](int& fd) {
              std::string request = pctest::readHTTPHead(fd);
              std::string bytes = pctest::upgradeAnswer(request) + pctest::serverFrame(0x81, "hello");
              if (moment == Moment::midMessage)
                  bytes += pctest::serverFrame(0x81, std::string(1000, 'm')).substr(0, 500);
              pctest::writeAll(fd, bytes);
              try {
                  connection.set_value(fd);
              } catch (const std::future_error&) {
                  // Only the first connection is the test's.
              }
              released.wait_for(10min);
          }) {}
    ~PushServer() { release.set_value(); }
};

class DeadLink : public testing::TestWithParam<DeadLinkCase> {};

TEST_P(DeadLink, NoticedInTheKeepAliveDetectionTime) {
    if (!pctest::inNetworkNamespace()) return;
    const DeadLinkCase& c = GetParam();
    if (c.probes > 0) {
        ASSERT_TRUE(pctest::setSysctl("net/ipv4/tcp_keepalive_probes", std::to_string(c.probes)));
    }
    int probes = std::stoi(pctest::sysctl("net/ipv4/tcp_keepalive_probes"));
    const auto detection = std::chrono::seconds(15 + 15 * probes);

    PushServer push(c.moment);
    std::unique_ptr<pctest::RealProxy> proxy;
    std::string url = "ws://127.0.0.1:" + std::to_string(push.server.port()) + "/ws";
    std::vector<std::string> env;
    if (c.path != Path::direct) {
        // A loopback address never goes through a proxy: the name resolves at the proxy only.
        url = "ws://push.test:" + std::to_string(push.server.port()) + "/ws";
        proxy = c.path == Path::connectProxy ? pctest::startTinyproxy(push.server.port())
                                             : pctest::startMicrosocks();
        ASSERT_TRUE(proxy->ready) << proxy->process->output();
        std::string scheme = c.path == Path::connectProxy ? "http" : "socks5";
        env.push_back("HTTP_PROXY=" + scheme + "://user:pass@127.0.0.1:" + std::to_string(proxy->port));
    }
    int vanishing = proxy ? proxy->port : push.server.port();

    auto client = pctest::startClient(url, "dl", env);
    ASSERT_TRUE(client->waitForOutput("[dl] message: hello\n", 20s)) << client->output();
    auto socket = pctest::clientSocketTo(vanishing);
    ASSERT_TRUE(socket) << "no connection to port " << vanishing;

    pctest::PacketFilter filter;
    ASSERT_TRUE(filter.ok());
    if (c.moment == Moment::pongInFlight) {
        // The ping gets through, the pong does not: once it waits for its acknowledgement, the
        // rest of the path goes too.
        auto fd = push.connection.get_future();
        ASSERT_EQ(fd.wait_for(5s), std::future_status::ready);
        ASSERT_TRUE(filter.drop(vanishing, Direction::toPort));
        ASSERT_TRUE(pctest::writeAll(fd.get(), pctest::serverFrame(0x89, "are you there")));
        ASSERT_TRUE(pctest::waitUntil(
            [&] {
                auto s = pctest::clientSocketTo(vanishing);
                return s && s->unacknowledged > 0;
            },
            5s));
        ASSERT_TRUE(filter.drop(vanishing, Direction::fromPort));
    } else {
        ASSERT_TRUE(filter.drop(vanishing, Direction::both));
    }
    auto vanished = Clock::now();

    bool noticed = client->waitForOutput("[dl] disconnected: ", detection + 20s);
    auto took = std::chrono::duration<double>(Clock::now() - vanished).count();
    std::printf("%s: %d probes, detection time %lld s, %s after %.1f s\n", c.name, probes,
                static_cast<long long>(detection.count()), noticed ? "noticed" : "still connected", took);
    ASSERT_TRUE(noticed) << "still connected " << took << " s after the peer vanished:\n" << client->output();
    // The path died a moment after the last packet, so a little less can show; each of the
    // probes + 1 kernel timers of 15 s on the way may fire up to half a second late (timer wheel
    // granularity), so a little more too.
    EXPECT_GE(took, static_cast<double>(detection.count()) - 1.0);
    EXPECT_LE(took, static_cast<double>(detection.count()) + 0.6 * (probes + 1) + 0.5);

    // The back-off wait is cut short by the stop, before a reconnect could hang on the dead path.
    client->signal(SIGTERM);
    EXPECT_EQ(client->wait(10s), std::optional<int>(0));
    std::string connectedURL = url + "?branch_id=101&printer_id=kitchen&restaurant_id=1&token=";
    std::vector<std::string> expected = {
        "[dl] connected to " + connectedURL,
        "[dl] message: hello",
        "[dl] disconnected: read tcp 127.0.0.1:" + std::to_string(socket->localPort) + "->127.0.0.1:" +
            std::to_string(vanishing) + ": read: connection timed out",
        "[dl] exiting",
    };
    EXPECT_EQ(pctest::logLines(client->output()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    LoweredProbeCount, DeadLink,
    testing::Values(DeadLinkCase{"IdleOneProbe", Path::direct, Moment::idle, 1},
                    DeadLinkCase{"IdleThreeProbes", Path::direct, Moment::idle, 3},
                    DeadLinkCase{"PongInFlight", Path::direct, Moment::pongInFlight, 1},
                    DeadLinkCase{"MidMessage", Path::direct, Moment::midMessage, 1},
                    DeadLinkCase{"ConnectProxyIdle", Path::connectProxy, Moment::idle, 1},
                    DeadLinkCase{"SOCKS5ProxyIdle", Path::socksProxy, Moment::idle, 1}),
    caseName);

// The kernel's own probe count (9: 150 s). Too long for every run; run by hand with
// --gtest_also_run_disabled_tests to measure it again.
INSTANTIATE_TEST_SUITE_P(
    DISABLED_KernelProbeCount, DeadLink,
    testing::Values(DeadLinkCase{"Idle", Path::direct, Moment::idle, 0},
                    DeadLinkCase{"PongInFlight", Path::direct, Moment::pongInFlight, 0}),
    caseName);

}  // namespace
