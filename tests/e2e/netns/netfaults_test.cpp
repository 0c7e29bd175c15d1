// A bad network, made in a network namespace of its own for each test: connection resets at every
// phase of a link, a server that restarts, a black-holed address family, a resolver that never
// answers, and a link that loses packets. The real client runs in there; its log is checked line
// by line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/filedescriptor.hpp"
#include "support/capturedlog.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/scriptedserver.hpp"
#include "support/socketio.hpp"
#include "support/tlsfixture.hpp"
#include "support/wsbytes.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pctest::ChildProcess;
using pctest::Direction;
using pctest::ScriptedServer;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}


// "ip:port" of the peer of an accepted socket.
std::string peerOf(int fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length);
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));
}

// Environment that makes the client resolve names from `hostsFile` (nss_wrapper).
std::vector<std::string> hostsEnvironment(const std::string& hostsFile) {
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    return {"LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libnss_wrapper.so", "NSS_WRAPPER_HOSTS=" + hostsFile,
            "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"};
}

// --- resets at every phase, a server restart, and the back-off between the attempts --------

// A listening socket on a fixed loopback port, so that a restarted server comes back where it was.
struct Listener {
    pc::FileDescriptor listening;
    explicit Listener(int port) : listening(pctest::listenOnLoopback("127.0.0.1", port, 8)) {}
    // The next connection, or -1 after `timeout`.
    int accept(std::chrono::milliseconds timeout) {
        pollfd p{listening.get(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
        return accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC);
    }
};

TEST(Resets, EveryPhaseThenTheServerRestarts) {
    if (pctest::rerunInFreshNetwork()) return;
    const int port = pctest::freeLoopbackPort();
    const std::string server = "127.0.0.1:" + std::to_string(port);
    pctest::PacketFilter filter;
    ASSERT_TRUE(filter.ok());
    auto listener = std::make_unique<Listener>(port);
    ASSERT_TRUE(listener->listening);

    // Phase 1, during connect: the network answers the SYN with a reset.
    ASSERT_TRUE(filter.reject(port, Direction::toPort));
    auto client = pctest::startClient("ws://" + server + "/ws", "r");
    ASSERT_TRUE(client->waitForOutput("[r] disconnected: ", 10s)) << client->output();
    auto refusedAt = Clock::now();
    ASSERT_TRUE(filter.clear());

    std::vector<std::string> expected = {"[r] disconnected: dial tcp " + server + ": connect: connection refused"};
    std::vector<Clock::time_point> accepted;
    auto next = [&](std::chrono::milliseconds within) {
        int fd = listener->accept(within);
        accepted.push_back(Clock::now());
        return fd;
    };

    // Phase 2, in the middle of the handshake answer.
    int fd = next(5s);
    ASSERT_GE(fd, 0);
    std::string request = pctest::readHTTPHead(fd);
    std::string answer = pctest::upgradeAnswer(request);
    pctest::writeAll(fd, answer.substr(0, answer.size() / 2));
    std::string clientAddress = peerOf(fd);
    pctest::closeWithReset(fd);
    expected.push_back("[r] disconnected: read tcp " + clientAddress + "->" + server +
                       ": read: connection reset by peer");

    // Phase 3, in the middle of a frame, after a whole message.
    fd = next(5s);
    ASSERT_GE(fd, 0);
    pctest::writeAll(fd, pctest::upgradeAnswer(pctest::readHTTPHead(fd)) + pctest::serverFrame(0x81, "one") +
                             pctest::serverFrame(0x82, std::string(300, 'x')).substr(0, 100));
    clientAddress = peerOf(fd);
    ASSERT_TRUE(client->waitForOutput("[r] message: one\n", 5s)) << client->output();
    pctest::closeWithReset(fd);
    expected.push_back("[r] connected to ws://" + server + "/ws" + pctest::clientQuery);
    expected.push_back("[r] message: one");
    expected.push_back("[r] disconnected: read tcp " + clientAddress + "->" + server +
                       ": read: connection reset by peer");

    // Phase 4, during the close: the server says it goes away and resets at once; then it
    // restarts, its port closed for a moment.
    fd = next(10s);
    ASSERT_GE(fd, 0);
    pctest::writeAll(fd, pctest::upgradeAnswer(pctest::readHTTPHead(fd)) +
                             pctest::serverFrame(0x88, pctest::bytes({0x03, 0xe9}) + "restart"));
    pctest::closeWithReset(fd);
    listener.reset();
    expected.push_back("[r] connected to ws://" + server + "/ws" + pctest::clientQuery);
    expected.push_back("[r] disconnected: websocket: close 1001 (going away): restart");
    ASSERT_TRUE(client->waitForOutput("(going away)", 5s)) << client->output();
    listener = std::make_unique<Listener>(port);
    ASSERT_TRUE(listener->listening);

    // Back again: the next attempt finds the restarted server.
    fd = next(15s);
    ASSERT_GE(fd, 0);
    pctest::writeAll(fd, pctest::upgradeAnswer(pctest::readHTTPHead(fd)) + pctest::serverFrame(0x81, "back"));
    ASSERT_TRUE(client->waitForOutput("[r] message: back\n", 5s)) << client->output();
    expected.push_back("[r] connected to ws://" + server + "/ws" + pctest::clientQuery);
    expected.push_back("[r] message: back");
    client->signal(SIGTERM);
    EXPECT_EQ(client->wait(10s), std::optional<int>(0));
    ::close(fd);
    expected.push_back("[r] exiting");
    EXPECT_EQ(pctest::logLines(client->output()), expected);

    // The waits between the attempts: 1, 2, 4 and 8 s.
    ASSERT_EQ(accepted.size(), 4u);
    const double backOff[] = {1, 2, 4, 8};
    Clock::time_point previous = refusedAt;
    for (size_t i = 0; i < accepted.size(); ++i) {
        double gap = secondsBetween(previous, accepted[i]);
        std::printf("wait before attempt %zu: %.3f s\n", i + 2, gap);
        EXPECT_GE(gap, backOff[i] - 0.05) << "attempt " << i + 2;
        EXPECT_LE(gap, backOff[i] + 0.5) << "attempt " << i + 2;
        previous = accepted[i];
    }
}

// --- one address family black-holed ----------------------------------------------------------

struct FallbackCase {
    const char* name;
    const char* hosts;  // the name's addresses, the first family first
    int lostFamily;     // whose SYNs vanish
    const char* serving;
};

void PrintTo(const FallbackCase& c, std::ostream* out) { *out << c.name; }

class FamilyFallback : public testing::TestWithParam<FallbackCase> {};

TEST_P(FamilyFallback, OtherFamilyConnectsAfterItsHeadStart) {
    if (pctest::rerunInFreshNetwork()) return;
    const FallbackCase& c = GetParam();
    pctest::TempDir dir;
    std::string hosts = dir.file("hosts");
    std::ofstream(hosts) << c.hosts;
    ScriptedServer server(
        [](int& fd) {
            pctest::writeAll(fd, pctest::upgradeAnswer(pctest::readHTTPHead(fd)) + pctest::serverFrame(0x81, "hello"));
            pctest::readUntilClosed(fd, 10s);
        },
        c.serving);
    pctest::SYNRecorder syns(server.port());
    ASSERT_TRUE(syns.ok());
    pctest::PacketFilter filter;
    ASSERT_TRUE(filter.dropSYNs(c.lostFamily));

    std::string url = "ws://dual.test:" + std::to_string(server.port()) + "/ws";
    auto client = pctest::startClient(url, "fb", hostsEnvironment(hosts));
    ASSERT_TRUE(client->waitForOutput("[fb] message: hello\n", 10s)) << client->output();
    client->signal(SIGTERM);
    EXPECT_EQ(client->wait(10s), std::optional<int>(0));
    std::vector<std::string> expected = {"[fb] connected to " + url + pctest::clientQuery, "[fb] message: hello", "[fb] exiting"};
    EXPECT_EQ(pctest::logLines(client->output()), expected);

    // The delay the black hole costs: from the first family's SYN to the other family's.
    auto attempts = syns.attempts();
    ASSERT_GE(attempts.size(), 2u);
    EXPECT_EQ(attempts.front().family, c.lostFamily);
    auto other = std::find_if(attempts.begin(), attempts.end(),
                              [&](const auto& a) { return a.family != c.lostFamily; });
    ASSERT_NE(other, attempts.end());
    double delay = secondsBetween(attempts.front().when, other->when);
    std::printf("%s: the other family started %.0f ms after the first\n", c.name, delay * 1000);
    EXPECT_GE(delay, 0.295);
    EXPECT_LE(delay, 0.5);
    EXPECT_EQ(server.connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    BlackHole, FamilyFallback,
    testing::Values(FallbackCase{"IPv6Lost", "::1 dual.test\n127.0.0.1 dual.test\n", AF_INET6, "127.0.0.1"},
                    FallbackCase{"IPv4Lost", "127.0.0.1 dual.test\n::1 dual.test\n", AF_INET, "::1"}),
    [](const testing::TestParamInfo<FallbackCase>& info) { return std::string(info.param.name); });

// --- a resolver that never answers ------------------------------------------------------------

struct SilentResolverCase {
    const char* name;
    const char* options;  // the resolv.conf line after the name server, if any
    double seconds;       // when the open ends
    const char* reason;   // what the lookup failed with
};

void PrintTo(const SilentResolverCase& c, std::ostream* out) { *out << c.name; }

class SilentNameServer : public testing::TestWithParam<SilentResolverCase> {};

// The resolver gives up on its own, after its time-out per try times its tries, unless that is
// longer than the open's 45-second limit, which then ends the wait.
TEST_P(SilentNameServer, OpenEndsWhenTheResolverOrTheLimitGivesUp) {
    if (pctest::rerunInFreshNetwork()) return;
    const SilentResolverCase& c = GetParam();
    pctest::ResolverJail names({.resolverOptions = c.options});
    ASSERT_TRUE(names.ok()) << names.error();

    auto started = Clock::now();
    auto client = pctest::startClient("ws://push.example.com:8085/ws", "rs");
    bool ended = client->waitForOutput("[rs] disconnected: ", 60s);
    double took = secondsBetween(started, Clock::now());
    std::printf("silent name server, %s: the open ended after %.1f s\n", c.name, took);
    ASSERT_TRUE(ended) << client->output();
    EXPECT_NEAR(took, c.seconds, 1.5);
    client->signal(SIGTERM);
    EXPECT_EQ(client->wait(10s), std::optional<int>(0));
    std::vector<std::string> expected = {
        std::string("[rs] disconnected: dial tcp: lookup push.example.com: ") + c.reason, "[rs] exiting"};
    EXPECT_EQ(pctest::logLines(client->output()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Resolver, SilentNameServer,
    testing::Values(
        // 5 s a try, 2 tries.
        SilentResolverCase{"DefaultSettings", "", 10.0, "temporary failure in name resolution"},
        SilentResolverCase{"PastTheOpeningLimit", "options timeout:30 attempts:5\n", 45.0, "i/o timeout"}),
    [](const testing::TestParamInfo<SilentResolverCase>& info) { return std::string(info.param.name); });

// --- a link that loses packets both ways --------------------------------------------------------

constexpr int lossyMessages = 5000;

// Message n: every 100th is 200 KiB, every 7th is sent in three fragments with a ping between
// the first two, every 10th is preceded by a ping; the rest are small.
std::string lossyPayload(int n) {
    std::string payload = "n=" + std::to_string(n) + " ";
    size_t size = n % 100 == 0 ? 200 * 1024 : 20 + n % 50;
    while (payload.size() < size) payload += static_cast<char>('a' + (payload.size() * 7 + n) % 26);
    return payload;
}

struct LossyServer {
    std::promise<void> go, release;
    std::shared_future<void> started = go.get_future().share(), released = release.get_future().share();
    std::atomic<int> pings{0}, pongs{0};
    ScriptedServer server;
    LossyServer()
        : server([this](int& fd) {
              pctest::writeAll(fd, pctest::upgradeAnswer(pctest::readHTTPHead(fd)));
              std::thread reader([this, fd] {
                  while (auto frame = pctest::readClientFrame(fd, 10min))
                      if ((frame->byte0 & 0x0f) == 0x0a) ++pongs;
              });
              started.wait_for(1min);
              for (int n = 1; n <= lossyMessages; ++n) {
                  std::string payload = lossyPayload(n), bytes;
                  if (n % 10 == 0) {
                      bytes += pctest::serverFrame(0x89, "ping " + std::to_string(n));
                      ++pings;
                  }
                  if (n % 7 == 0) {
                      size_t third = payload.size() / 3;
                      bytes += pctest::serverFrame(0x01, payload.substr(0, third));
                      bytes += pctest::serverFrame(0x89, "inside " + std::to_string(n));
                      ++pings;
                      bytes += pctest::serverFrame(0x00, payload.substr(third, third));
                      bytes += pctest::serverFrame(0x80, payload.substr(2 * third));
                  } else {
                      bytes += pctest::serverFrame(0x81, payload);
                  }
                  if (!pctest::writeAll(fd, bytes)) break;
              }
              released.wait_for(10min);
              shutdown(fd, SHUT_RDWR);
              reader.join();
          }) {}
    ~LossyServer() {
        try {
            go.set_value();
        } catch (const std::future_error&) {
        }
        release.set_value();
    }
};

class LossyLink : public testing::TestWithParam<int> {};

TEST_P(LossyLink, EveryMessageOnceInOrderIntact) {
    if (pctest::rerunInFreshNetwork()) return;
    const int percent = GetParam();
    ASSERT_TRUE(pctest::useEthernetSizedPackets());
    // At 30 % both ways a retransmission and its acknowledgement both get through only half the
    // time, and the kernel doubles the wait after each failure, up to 2 minutes: now and then a
    // run stalls for minutes, long enough to meet the client's user timeout. What is tested here
    // is that nothing is lost, doubled or reordered, so the back-off is capped at 1 s, where the
    // kernel has the setting.
    if (percent >= 30 && !pctest::sysctl("net/ipv4/tcp_rto_max_ms").empty()) {
        ASSERT_TRUE(pctest::setSysctl("net/ipv4/tcp_rto_max_ms", "1000"));
    }
    LossyServer push;
    std::string url = "ws://127.0.0.1:" + std::to_string(push.server.port()) + "/ws";
    auto client = pctest::startClient(url, "ll");
    ASSERT_TRUE(client->waitForOutput("[ll] connected to ", 10s)) << client->output();

    pctest::PacketFilter filter;
    ASSERT_TRUE(filter.randomLoss(percent, push.server.port()));
    auto started = Clock::now();
    push.go.set_value();
    std::string last = "[ll] message: " + lossyPayload(lossyMessages) + "\n";
    bool all = client->waitForOutput(last, 240s);
    double took = secondsBetween(started, Clock::now());
    bool answered = pctest::waitUntil([&] { return push.pongs.load() == push.pings.load(); }, 60s);
    std::printf("%d %% loss: %d messages in %.1f s, %d of %d pings answered, %llu packets lost\n", percent,
                lossyMessages, took, push.pongs.load(), push.pings.load(),
                static_cast<unsigned long long>(filter.packetsTaken()));
    ASSERT_TRUE(all) << "the last message did not arrive in time";
    EXPECT_TRUE(answered);
    ASSERT_TRUE(filter.clear());
    client->signal(SIGTERM);
    EXPECT_EQ(client->wait(10s), std::optional<int>(0));

    std::vector<std::string> expected = {"[ll] connected to " + url + pctest::clientQuery};
    for (int n = 1; n <= lossyMessages; ++n) expected.push_back("[ll] message: " + lossyPayload(n));
    expected.push_back("[ll] exiting");
    auto lines = pctest::logLines(client->output());
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], expected[i]) << "line " << i + 1;
}

INSTANTIATE_TEST_SUITE_P(Loss, LossyLink, testing::Values(10, 30),
                         [](const testing::TestParamInfo<int>& info) {
                             return "Percent" + std::to_string(info.param);
                         });

}  // namespace
