// A stop in every phase of opening a link, each phase made to hang in a network namespace of its
// own: the name server never answers, every SYN is lost (both address families, before and
// after the other family's head start ends), or the server, the TLS port or the proxy accepts
// and never answers. Whatever the open waits for, SIGTERM ends the process within a second,
// with status 0 and "exiting" as the only line: the open that was cut logs no "disconnected".
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "support/capturedlog.hpp"
#include "support/event.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/scriptedserver.hpp"
#include "support/socketio.hpp"
#include "support/tlsfixture.hpp"
#include "support/wsbytes.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pctest::Event;
using pctest::ScriptedServer;

// One phase made to hang: what the client is started with, and how the test sees it got there.
struct HungOpen {
    std::string url;
    std::vector<std::string> env;
    std::function<bool(std::chrono::milliseconds)> reached;
    std::string failure;  // why the phase could not be set up, if it could not

    std::unique_ptr<pctest::ResolverJail> names;
    std::unique_ptr<pctest::PacketFilter> filter;
    std::unique_ptr<pctest::SYNRecorder> syns;
    Event arrived;
    std::unique_ptr<ScriptedServer> server;
};

// The name server takes every query and answers none, and the resolver's options make the
// lookup outlast the open's own limit. The client is there when the first query arrives.
void silentNameServer(HungOpen& h) {
    h.url = "ws://push.test:8085/ws";
    h.names = std::make_unique<pctest::ResolverJail>(
        pctest::ResolverFiles{.resolverOptions = "options timeout:30 attempts:5\n"});
    if (!h.names->ok()) h.failure = "cannot set up the silent name server: " + h.names->error();
    h.reached = [&h](std::chrono::milliseconds timeout) {
        pollfd p{h.names->nameServer(), POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
    };
}

bool hasBothFamilies(const std::vector<pctest::SYNRecorder::Attempt>& attempts) {
    bool v4 = false, v6 = false;
    for (const auto& a : attempts) (a.family == AF_INET ? v4 : v6) = true;
    return v4 && v6;
}

// A name with an address of each family, and every SYN of both lost.
void loseEverySYN(HungOpen& h) {
    int port = pctest::freeLoopbackPort();
    h.url = "ws://dual.test:" + std::to_string(port) + "/ws";
    h.names = std::make_unique<pctest::ResolverJail>(
        pctest::ResolverFiles{.hosts = "::1 dual.test\n127.0.0.1 dual.test\n"});
    if (!h.names->ok()) h.failure = "cannot set up the resolver's files: " + h.names->error();
    h.syns = std::make_unique<pctest::SYNRecorder>(port);
    h.filter = std::make_unique<pctest::PacketFilter>();
    if (!h.syns->ok() || !h.filter->dropSYNs(AF_INET) || !h.filter->dropSYNs(AF_INET6))
        h.failure = "cannot record or drop SYNs: " + h.filter->lastError();
}

// There at the first SYN, inside the first family's 300 ms head start.
void firstSYNLost(HungOpen& h) {
    loseEverySYN(h);
    h.reached = [&h](std::chrono::milliseconds timeout) {
        return pctest::waitUntil([&] { return !h.syns->attempts().empty(); }, timeout);
    };
}

// There once the other family has started too.
void bothFamiliesLost(HungOpen& h) {
    loseEverySYN(h);
    h.reached = [&h](std::chrono::milliseconds timeout) {
        return pctest::waitUntil([&] { return hasBothFamilies(h.syns->attempts()); }, timeout);
    };
}

// A loopback server that takes the first thing the client sends in the phase (`firstMessage`
// reads it), tells the test, and then answers nothing until the client goes.
void silentAfter(HungOpen& h, std::function<bool(int)> firstMessage) {
    h.server = std::make_unique<ScriptedServer>([firstMessage, &h](int& fd) {
        if (!firstMessage(fd)) return;
        h.arrived.set();
        pctest::readUntilClosed(fd, 120s);
    });
    h.reached = [&h](std::chrono::milliseconds timeout) { return h.arrived.wait(timeout); };
}

std::string portOf(const HungOpen& h) { return std::to_string(h.server->port()); }

void silentServer(HungOpen& h) {
    silentAfter(h, [](int fd) { return !pctest::readHTTPHead(fd, 20s).empty(); });
    h.url = "ws://127.0.0.1:" + portOf(h) + "/ws";
}

void silentTLSPort(HungOpen& h) {
    // A handshake record's first byte, 0x16: the ClientHello has begun to arrive.
    silentAfter(h, [](int fd) { return pctest::readExactly(fd, 1, 20s) == "\x16"; });
    h.url = "wss://127.0.0.1:" + portOf(h) + "/ws";
}

void silentConnectProxy(HungOpen& h) {
    silentAfter(h, [](int fd) { return pctest::readHTTPHead(fd, 20s).starts_with("CONNECT "); });
    // A name, not a loopback address, so that the link goes through the proxy.
    h.url = "ws://push.test:8085/ws";
    h.env = {"HTTP_PROXY=http://127.0.0.1:" + portOf(h)};
}

void silentSOCKS5Proxy(HungOpen& h) {
    // 05 01 00: version 5, one method, no authentication.
    silentAfter(h, [](int fd) { return pctest::readExactly(fd, 3, 20s) == pctest::bytes({0x05, 0x01, 0x00}); });
    h.url = "ws://push.test:8085/ws";
    h.env = {"HTTP_PROXY=socks5://127.0.0.1:" + portOf(h)};
}

struct PhaseCase {
    const char* name;
    void (*hang)(HungOpen&);
};

void PrintTo(const PhaseCase& c, std::ostream* out) { *out << c.name; }

class StopWhileOpening : public testing::TestWithParam<PhaseCase> {};

TEST_P(StopWhileOpening, EndsWithinASecondWithExitingAlone) {
    if (pctest::rerunInFreshNetwork()) return;
    const PhaseCase& c = GetParam();
    auto hung = std::make_unique<HungOpen>();
    c.hang(*hung);
    ASSERT_EQ(hung->failure, "");
    auto started = Clock::now();
    auto client = pctest::startClient(hung->url, "sp", hung->env);
    ASSERT_TRUE(hung->reached(20s)) << "the client never got to the phase:\n" << client->output();

    client->signal(SIGTERM);
    auto signalled = Clock::now();
    if (hung->syns) {
        auto attempts = hung->syns->attempts();
        std::printf("%s: SIGTERM after %zu SYN(s) of %s\n", c.name, attempts.size(),
                    hasBothFamilies(attempts) ? "both families" : "one family");
    }
    auto status = client->wait(90s);
    double took = std::chrono::duration<double>(Clock::now() - signalled).count();
    std::printf("%s: SIGTERM %.3f s into the open; exited %.3f s after it\n", c.name,
                std::chrono::duration<double>(signalled - started).count(), took);
    ASSERT_TRUE(status) << "still running " << took << " s after SIGTERM:\n" << client->output();
    EXPECT_EQ(*status, 0);
    EXPECT_LE(took, 1.0);
    EXPECT_EQ(pctest::logLines(client->output()), std::vector<std::string>{"[sp] exiting"});
}

INSTANTIATE_TEST_SUITE_P(
    HungPhase, StopWhileOpening,
    testing::Values(PhaseCase{"NameLookup", silentNameServer}, PhaseCase{"ConnectHeadStart", firstSYNLost},
                    PhaseCase{"ConnectBothFamilies", bothFamiliesLost}, PhaseCase{"HTTPUpgrade", silentServer},
                    PhaseCase{"TLSHandshake", silentTLSPort}, PhaseCase{"ConnectProxy", silentConnectProxy},
                    PhaseCase{"SOCKS5Proxy", silentSOCKS5Proxy}),
    [](const testing::TestParamInfo<PhaseCase>& info) { return std::string(info.param.name); });

}  // namespace
