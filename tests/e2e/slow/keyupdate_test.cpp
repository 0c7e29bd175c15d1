// A wss link whose server sends nothing but TLS 1.3 KeyUpdate messages: streamed back to back,
// or each asking for an answer that the server never reads. No message ever arrives, yet the
// connection is never idle, so neither a stop nor a stuck write may depend on the socket
// falling quiet.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/capturedlog.hpp"
#include "support/keyupdateserver.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/tlsfixture.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pctest::KeyUpdateFlood;
using pctest::KeyUpdateServer;

double secondsSince(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// Native only, with every test built on it: an emulated TLS stack is many times slower than the
// native one. The write time-out test has stayed native along with the stop below and has not
// been tried under emulation.
class KeyUpdatesNativeOnly : public testing::Test {
protected:
    void SetUp() override {
        ca = std::make_unique<pctest::TestCA>(dir.path());
        certificate = ca->issue("localhost");
        std::filesystem::create_directories(dir.file("emptydir"));
    }

    // The client, trusting the test authority alone.
    std::unique_ptr<pctest::ChildProcess> startClient(const std::string& url) {
        return pctest::startClient(url, "ku", {"SSL_CERT_FILE=" + ca->certFile(), "SSL_CERT_DIR=" + dir.file("emptydir")});
    }

    static std::string urlOf(const KeyUpdateServer& server) {
        return "wss://127.0.0.1:" + std::to_string(server.port()) + "/ws";
    }

    pctest::TempDir dir;
    std::unique_ptr<pctest::TestCA> ca;
    pctest::CertificateFiles certificate;
};

struct StopCase {
    const char* name;
    KeyUpdateFlood flood;
    // What shows that the client is where the case wants it: behind a stream that has no
    // gap, or unable to write its answers.
    pctest::Event& (KeyUpdateServer::*moment)();
    // Records the client must take after that moment before the stop (a few seconds' worth).
    uint64_t thenRecords;
    // How long the server keeps it up: past the kernel's give-up time for a client that
    // cannot write (150 s with 9 keep-alive probes), so the stop alone ends it.
    std::chrono::seconds floodFor;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class StopDuringKeyUpdatesNativeOnly : public KeyUpdatesNativeOnly, public testing::WithParamInterface<StopCase> {};

// Native only: the bound of one second is the native client's, and an emulated TLS stack is many
// times slower.
TEST_P(StopDuringKeyUpdatesNativeOnly, EndsWithinASecond) {
    const StopCase& c = GetParam();
    KeyUpdateServer server(c.flood, certificate, c.floodFor);
    const std::string url = urlOf(server);
    auto client = startClient(url);
    ASSERT_TRUE(client->waitForOutput("[ku] connected to ", 20s)) << client->output();
    auto connected = Clock::now();
    ASSERT_TRUE((server.*c.moment)().wait(90s)) << client->output();
    const uint64_t then = server.updatesSent() + c.thenRecords;
    ASSERT_TRUE(pctest::waitUntil([&] { return server.updatesSent() >= then; }, 30s)) << client->output();
    ASSERT_FALSE(server.ended().wait(0ms)) << "the flood ended before the stop";

    uint64_t updates = server.updatesSent();
    client->signal(SIGTERM);
    auto signalled = Clock::now();
    auto status = client->wait(200s);
    double took = secondsSince(signalled);
    std::printf("%s: SIGTERM %.1f s after connected, exited %.3f s after it (%llu key updates sent by then, "
                "%llu in all)\n",
                c.name, std::chrono::duration<double>(signalled - connected).count(), took,
                static_cast<unsigned long long>(updates),
                static_cast<unsigned long long>(server.updatesSent()));
    ASSERT_TRUE(status) << "still running " << took << " s after SIGTERM:\n" << client->output();
    EXPECT_EQ(*status, 0);
    EXPECT_LE(took, 1.0);
    std::vector<std::string> expected = {"[ku] connected to " + url + pctest::clientQuery, "[ku] exiting"};
    EXPECT_EQ(pctest::logLines(client->output()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    KeyUpdateFlood, StopDuringKeyUpdatesNativeOnly,
    testing::Values(StopCase{"Streamed", KeyUpdateFlood::streamed, &KeyUpdateServer::backlogged, 100000, 60s},
                    StopCase{"RequestedNeverRead", KeyUpdateFlood::requestedNeverRead, &KeyUpdateServer::stalled, 0,
                             300s}),
    [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// Without a stop, answers that cannot be written end the link as a write that timed out, and
// the next attempt follows as after any other failure.
TEST_F(KeyUpdatesNativeOnly, UnreadAnswersEndInAWriteTimeout) {
    KeyUpdateServer server(KeyUpdateFlood::requestedNeverRead, certificate, 300s);
    const std::string url = urlOf(server);
    auto client = startClient(url);
    auto started = Clock::now();
    ASSERT_TRUE(client->waitForOutput("[ku] connected to ", 20s)) << client->output();
    ASSERT_TRUE(server.stalled().wait(90s)) << client->output();
    // The last byte the client wrote was taken a second before the stall was seen.
    auto stalled = Clock::now() - 1s;

    bool ended = client->waitForOutput("[ku] disconnected: ", 250s);
    double took = secondsSince(stalled);
    auto lines = pctest::logLines(client->output());
    std::printf("the link ended %.1f s after the client's writes stopped (%.1f s after the start): %s\n", took,
                secondsSince(started), lines.size() > 1 ? lines[1].c_str() : "(still connected)");
    ASSERT_TRUE(ended) << "still connected " << took << " s after the client's writes stopped:\n"
                       << client->output();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[ku] connected to " + url + pctest::clientQuery);
    EXPECT_EQ(lines[1], "[ku] disconnected: write tcp " + server.clientAddress() + "->127.0.0.1:" +
                            std::to_string(server.port()) + ": i/o timeout");

    // The next attempt, after the first back-off wait of 1 s.
    EXPECT_TRUE(pctest::waitUntil([&] { return server.connections() >= 2; }, 5s))
        << server.connections() << " connection(s)";
    client->signal(SIGTERM);
    EXPECT_EQ(client->wait(10s), std::optional<int>(0));
    lines = pctest::logLines(client->output());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[ku] exiting");
}

}  // namespace
