// Dead links: the server or the proxy vanishes without FIN or RST while the client is connected.
// The client must notice in the keep-alive detection time, 15 s idle + 15 s x the probe count,
// whether the link was idle, a message was half received, or a pong was still unacknowledged,
// and whether the path died both ways or only the client's way.
// A direct link reports it as a timed-out read (the kernel's keep-alive). A link through a proxy
// reports it as a server that sent nothing through the proxy: the kernel only watches the hop to
// the proxy, whose own kernel answers for it, so the link pings the server itself; and a quiet
// server that answers those pings keeps its link. Each case runs the real client in its own
// network namespace with a lowered probe count, so that it takes 30 to 60 s instead of 150 s.
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "support/capturedlog.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/proxyfixture.hpp"
#include "support/scriptedserver.hpp"
#include "support/socketio.hpp"
#include "support/wsbytes.hpp"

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

// How the link reaches the server.
enum class Path { direct, connectProxy, socksProxy };

void PrintTo(Path path, std::ostream* out) {
    *out << (path == Path::direct ? "direct" : path == Path::connectProxy ? "CONNECT proxy" : "SOCKS5 proxy");
}

// What vanishes: the peer of the client's own connection (the server, or the proxy on a path
// through one), or the server behind the proxy while the client's hop to the proxy stays healthy.
enum class Vanishing { peer, serverBehindProxy };

// Which packets the dead path loses.
enum class Loss {
    bothWays,
    // Only the client's, somewhere on the way: the server's (its retransmitted ping) still arrive.
    clientsInNetwork,
    // Only the client's, dropped on the client's own host (a firewall, a NAT, a full connection
    // table there): its stack gets a local error and keeps the pong as unsent, while the server's
    // retransmitted ping still arrives.
    clientsOnDevice,
};

struct DeadLinkCase {
    const char* name;
    Path path;
    Moment moment;
    int probes;  // net.ipv4.tcp_keepalive_probes in the namespace; -1 keeps the kernel's
    Vanishing vanishing = Vanishing::peer;
    Loss loss = Loss::bothWays;  // one way only with a pong in flight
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

// The proxy of `path` in front of the server on `serverPort`, and the environment that makes
// the client use it. tinyproxy gets its own default idle time-out, which would otherwise end a
// dead link before the client notices.
std::unique_ptr<pctest::RealProxy> startProxy(Path path, int serverPort, std::vector<std::string>& env) {
    auto proxy = path == Path::connectProxy ? pctest::startTinyproxy(serverPort, 600s) : pctest::startMicrosocks();
    std::string scheme = path == Path::connectProxy ? "http" : "socks5";
    env.push_back("HTTP_PROXY=" + scheme + "://user:pass@127.0.0.1:" + std::to_string(proxy->port));
    return proxy;
}

// What a link through a proxy says when nothing came from the server for `detection`.
std::string silentServerText(std::chrono::seconds detection) {
    return "websocket: nothing received from the server through the proxy for " +
           std::to_string(detection.count()) + " s";
}

class DeadLink : public testing::TestWithParam<DeadLinkCase> {};

TEST_P(DeadLink, NoticedInTheKeepAliveDetectionTime) {
    if (pctest::rerunInFreshNetwork()) return;
    const DeadLinkCase& c = GetParam();
    if (c.probes >= 0) {
        ASSERT_TRUE(pctest::setSysctl("net/ipv4/tcp_keepalive_probes", std::to_string(c.probes)));
    }
    // A system count of 0 would reset a link at its first expiry: the client's connections
    // probe at least once.
    int probes = std::max(1, std::stoi(pctest::sysctl("net/ipv4/tcp_keepalive_probes")));
    const auto detection = std::chrono::seconds(15 + 15 * probes);

    PushServer push(c.moment);
    std::unique_ptr<pctest::RealProxy> proxy;
    std::string url = "ws://127.0.0.1:" + std::to_string(push.server.port()) + "/ws";
    std::vector<std::string> env;
    if (c.path != Path::direct) {
        // A loopback address never goes through a proxy: the name resolves at the proxy only.
        url = "ws://push.test:" + std::to_string(push.server.port()) + "/ws";
        proxy = startProxy(c.path, push.server.port(), env);
        ASSERT_TRUE(proxy->ready) << proxy->process->output();
    }
    // The port of the client's own connection, and the one whose packets are lost.
    int peer = proxy ? proxy->port : push.server.port();
    int vanishing = c.vanishing == Vanishing::peer ? peer : push.server.port();

    auto client = pctest::startClient(url, "dl", env);
    ASSERT_TRUE(client->waitForOutput("[dl] message: hello\n", 20s)) << client->output();
    // The last data on the link: its keep-alive idle time counts from here at the latest.
    const auto quietSince = Clock::now();
    auto socket = pctest::clientSocketTo(peer);
    ASSERT_TRUE(socket) << "no connection to port " << peer;

    pctest::PacketFilter filter;
    ASSERT_TRUE(filter.ok());
    // The path is gone from the moment its first filter is in place, not from the checks after
    // it, which a busy machine may slow down.
    Clock::time_point vanished;
    if (c.moment == Moment::pongInFlight) {
        // The ping gets through, the pong does not: once it waits for its acknowledgement, the
        // rest of the path goes too, or, one way only, the server goes on retransmitting its
        // unacknowledged ping.
        auto fd = push.connection.get_future();
        ASSERT_EQ(fd.wait_for(5s), std::future_status::ready);
        ASSERT_TRUE(c.loss == Loss::clientsOnDevice ? filter.dropAtSender(vanishing, Direction::toPort)
                                                     : filter.drop(vanishing, Direction::toPort));
        vanished = Clock::now();
        ASSERT_TRUE(pctest::writeAll(fd.get(), pctest::serverFrame(0x89, "are you there")));
        ASSERT_TRUE(pctest::waitUntil(
            [&] {
                auto s = pctest::clientSocketTo(vanishing);
                return s && s->unacknowledged > 0;
            },
            5s));
        if (c.loss == Loss::bothWays) {
            ASSERT_TRUE(filter.drop(vanishing, Direction::fromPort));
        }
    } else {
        ASSERT_TRUE(filter.drop(vanishing, Direction::both));
        vanished = Clock::now();
    }

    bool noticed = client->waitForOutput("[dl] disconnected: ", detection + 20s);
    const auto noticedAt = Clock::now();
    auto took = std::chrono::duration<double>(noticedAt - vanished).count();
    auto sinceQuiet = std::chrono::duration<double>(noticedAt - quietSince).count();
    std::printf("%s: %d probes, detection time %lld s, %s after %.1f s (%.1f s after the last data)\n", c.name,
                probes, static_cast<long long>(detection.count()), noticed ? "noticed" : "still connected", took,
                sinceQuiet);
    ASSERT_TRUE(noticed) << "still connected " << took << " s after the peer vanished:\n" << client->output();
    // Idle, the kernel counts from the last data, before the path went; with a pong in flight
    // the link's limit runs from the pong's write, after it. So no sooner than the detection time
    // after the last data (less a moment: the hello's packet came before the test saw it), and no
    // later than that after the path went, give or take each of the probes + 1 kernel timers of
    // 15 s on the way, which may fire up to half a second late (timer wheel granularity).
    EXPECT_GE(sinceQuiet, static_cast<double>(detection.count()) - 1.0);
    EXPECT_LE(took, static_cast<double>(detection.count()) + 0.6 * (probes + 1) + 0.5);

    // The back-off wait is cut short by the stop, before a reconnect could hang on the dead path.
    client->signal(SIGTERM);
    EXPECT_EQ(client->wait(10s), std::optional<int>(0));
    std::string connectedURL = url + pctest::clientQuery;
    // Through a proxy the link's watch, not the kernel's, ends the link: its ping is still
    // unacknowledged when a dead proxy hop is due, which holds the kernel's keep-alive back.
    std::string reason = proxy ? silentServerText(detection)
                               : "read tcp 127.0.0.1:" + std::to_string(socket->localPort) + "->127.0.0.1:" +
                                     std::to_string(peer) + ": read: connection timed out";
    std::vector<std::string> expected = {
        "[dl] connected to " + connectedURL,
        "[dl] message: hello",
        "[dl] disconnected: " + reason,
        "[dl] exiting",
    };
    EXPECT_EQ(pctest::logLines(client->output()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    LoweredProbeCount, DeadLink,
    testing::Values(DeadLinkCase{"IdleOneProbe", Path::direct, Moment::idle, 1},
                    DeadLinkCase{"IdleThreeProbes", Path::direct, Moment::idle, 3},
                    DeadLinkCase{"IdleZeroProbes", Path::direct, Moment::idle, 0},
                    DeadLinkCase{"PongInFlight", Path::direct, Moment::pongInFlight, 1},
                    DeadLinkCase{"PongInFlightOneWay", Path::direct, Moment::pongInFlight, 1,
                                 Vanishing::peer, Loss::clientsInNetwork},
                    DeadLinkCase{"PongInFlightOneWayOnDevice", Path::direct, Moment::pongInFlight, 1,
                                 Vanishing::peer, Loss::clientsOnDevice},
                    DeadLinkCase{"PongInFlightOneWayOnDeviceThreeProbes", Path::direct,
                                 Moment::pongInFlight, 3, Vanishing::peer, Loss::clientsOnDevice},
                    DeadLinkCase{"MidMessage", Path::direct, Moment::midMessage, 1},
                    DeadLinkCase{"ConnectProxyIdle", Path::connectProxy, Moment::idle, 1},
                    DeadLinkCase{"SOCKS5ProxyIdle", Path::socksProxy, Moment::idle, 1},
                    DeadLinkCase{"ServerBehindConnectProxy", Path::connectProxy, Moment::idle, 1,
                                 Vanishing::serverBehindProxy},
                    DeadLinkCase{"ServerBehindSOCKS5Proxy", Path::socksProxy, Moment::idle, 1,
                                 Vanishing::serverBehindProxy}),
    caseName);

// A quiet server that is alive: the demo push server sends one order and then nothing for the
// rest of the test, and answers the link's pings (through a proxy) and the kernel's keep-alive
// probes. The link must outlive several detection times. The namespace lowers the probe count
// as for the dead links, down to 0 on a direct link, which the kernel would otherwise take as
// "reset at the first expiry, without a probe".
struct QuietLinkCase {
    Path path;
    int probes;
};

void PrintTo(const QuietLinkCase& c, std::ostream* out) {
    PrintTo(c.path, out);
    *out << ", " << c.probes << " probes";
}

class QuietLink : public testing::TestWithParam<QuietLinkCase> {};

TEST_P(QuietLink, Kept) {
    if (pctest::rerunInFreshNetwork()) return;
    ASSERT_TRUE(pctest::setSysctl("net/ipv4/tcp_keepalive_probes", std::to_string(GetParam().probes)));
    const auto detection = 30s;

    int port = pctest::freeLoopbackPort();
    ASSERT_NE(port, 0);
    ChildProcess server({.argv = {"/usr/bin/python3", pctest::sourcePath("demo/push_server.py"), "--port",
                                  std::to_string(port), "--interval", "100000"}});
    ASSERT_TRUE(server.waitForOutput("listening", 20s)) << server.output();
    std::vector<std::string> env;
    std::unique_ptr<pctest::RealProxy> proxy;
    std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
    if (GetParam().path != Path::direct) {
        proxy = startProxy(GetParam().path, port, env);
        ASSERT_TRUE(proxy->ready) << proxy->process->output();
        url = "ws://push.test:" + std::to_string(port) + "/ws";
    }

    auto client = pctest::startClient(url, "ql", env);
    ASSERT_TRUE(client->waitForOutput("[ql] message: ", 20s)) << client->output() << server.output();
    bool dropped = client->waitForOutput("[ql] disconnected: ", 3 * detection + 5s);
    EXPECT_FALSE(dropped) << client->output();

    client->signal(SIGTERM);
    EXPECT_EQ(client->wait(10s), std::optional<int>(0));
    auto lines = pctest::logLines(client->output());
    ASSERT_EQ(lines.size(), 3u) << client->output();
    EXPECT_TRUE(lines[0].starts_with("[ql] connected to ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("[ql] message: {\"table\": 4")) << lines[1];
    EXPECT_EQ(lines[2], "[ql] exiting");
}

INSTANTIATE_TEST_SUITE_P(LoweredProbeCount, QuietLink,
                         testing::Values(QuietLinkCase{Path::connectProxy, 1}, QuietLinkCase{Path::socksProxy, 1},
                                         QuietLinkCase{Path::direct, 0}),
                         [](const testing::TestParamInfo<QuietLinkCase>& info) {
                             switch (info.param.path) {
                                 case Path::connectProxy: return std::string("ConnectProxy");
                                 case Path::socksProxy: return std::string("SOCKS5Proxy");
                                 case Path::direct: break;
                             }
                             return std::string("DirectZeroProbes");
                         });

// The kernel's own probe count (9: 150 s). Too long for every run; run by hand with
// --gtest_also_run_disabled_tests to measure it again.
INSTANTIATE_TEST_SUITE_P(
    DISABLED_KernelProbeCount, DeadLink,
    testing::Values(DeadLinkCase{"Idle", Path::direct, Moment::idle, -1},
                    DeadLinkCase{"PongInFlight", Path::direct, Moment::pongInFlight, -1},
                    DeadLinkCase{"PongInFlightOneWayOnDevice", Path::direct, Moment::pongInFlight, -1,
                                 Vanishing::peer, Loss::clientsOnDevice}),
    caseName);

}  // namespace
