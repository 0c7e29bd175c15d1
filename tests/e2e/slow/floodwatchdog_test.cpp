// A server that floods the link with what completes no message (pongs, pings, empty
// continuations, TLS key updates) or with messages whose inflation is long: the client's socket
// never runs dry, so its thread never waits, yet the service manager must hear the watchdog's
// beat on schedule, the status must follow the messages, and a stop must be told at once. A
// datagram socket of the test is the manager.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/filedescriptor.hpp"
#include "support/floodserver.hpp"
#include "support/keyupdateserver.hpp"
#include "support/netns.hpp"
#include "support/notifyreceiver.hpp"
#include "support/process.hpp"
#include "support/tlsfixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pctest;
using Clock = std::chrono::steady_clock;

// WATCHDOG_USEC of 2 s: a beat due every second. A beat may come late by the time the client
// takes for what one read of the socket brings, and by the machine's own delays, which in a
// sanitized build include this test's own servers and receiver running several times slower
// beside the client (a key-update flood there: one gap of 1.58 s in a full run).
constexpr auto beatEvery = 1000ms;
constexpr auto beatMargin = sanitized ? 1000ms : 500ms;
// How long the flood is watched before the stop.
constexpr auto watched = 7s;

struct FloodCase {
    const char* name;
    std::optional<Flood> flood;  // none: TLS 1.3 key updates, back to back
    bool tls;
};

void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

// A datagram as it arrived.
struct Datagram {
    Clock::time_point at;
    std::string text;
};

class WatchdogUnderFlood : public testing::TestWithParam<FloodCase> {
protected:
    void SetUp() override {
        ca = std::make_unique<TestCA>(dir.path());
        certificate = ca->issue("localhost");
        std::filesystem::create_directories(dir.file("emptydir"));
    }

    // Every datagram that arrives until `until`, or until one holds `needle`.
    void receive(NotifyReceiver& manager, Clock::time_point until, const std::string& needle = {}) {
        for (auto now = Clock::now(); now < until; now = Clock::now()) {
            auto d = manager.next(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + 1ms);
            if (!d) continue;
            datagrams.push_back({Clock::now(), *d});
            if (!needle.empty() && d->find(needle) != std::string::npos) return;
        }
    }

    TempDir dir;
    std::unique_ptr<TestCA> ca;
    CertificateFiles certificate;
    std::vector<Datagram> datagrams;
};

TEST_P(WatchdogUnderFlood, BeatsOnScheduleAndTellsTheStopAtOnce) {
    const FloodCase& c = GetParam();
    std::unique_ptr<FloodServer> frames;
    std::unique_ptr<KeyUpdateServer> keyUpdates;
    std::string url;
    if (c.flood) {
        frames = std::make_unique<FloodServer>(*c.flood, 60s, c.tls ? std::optional(certificate) : std::nullopt);
        url = frames->url();
    } else {
        keyUpdates = std::make_unique<KeyUpdateServer>(KeyUpdateFlood::streamed, certificate, 60s);
        url = "wss://127.0.0.1:" + std::to_string(keyUpdates->port()) + "/ws";
    }
    NotifyReceiver manager(NotifyReceiver::abstractName());
    // Messages of 64 MiB go to a log nobody keeps.
    pc::FileDescriptor devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ChildProcess client({.argv = {PRINTER_CLIENT_BIN, "-server", url, "-name", "fl"},
                         .setEnv = {"NOTIFY_SOCKET=" + manager.name(), "WATCHDOG_USEC=2000000",
                                    "SSL_CERT_FILE=" + ca->certFile(), "SSL_CERT_DIR=" + dir.file("emptydir")},
                         .unsetEnv = {"WATCHDOG_PID", "HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"},
                         .stderrFD = c.flood == Flood::deflatedMessages ? devNull.get() : -1});
    Event& began = frames ? frames->flooding() : keyUpdates->backlogged();
    ASSERT_TRUE(began.wait(30s)) << client.output();
    const auto start = Clock::now();
    receive(manager, start + watched);

    client.signal(SIGTERM);
    const auto signalled = Clock::now();
    receive(manager, signalled + 3s, "STOPPING=1");
    const auto status = client.wait(10s);
    const double exitedAfter = std::chrono::duration<double>(Clock::now() - signalled).count();
    Event& ended = frames ? frames->ended() : keyUpdates->ended();
    EXPECT_FALSE(ended.wait(0ms) && !status) << "the flood ended before the client";

    // The beats: none missing from the start of the flood to the stop.
    std::vector<Clock::time_point> beats = {start};
    std::optional<double> stoppingAfter;
    std::string statuses;
    for (const Datagram& d : datagrams) {
        if (d.text == "WATCHDOG=1" && d.at <= signalled) beats.push_back(d.at);
        if (d.text.starts_with("STOPPING=1")) stoppingAfter = std::chrono::duration<double>(d.at - signalled).count();
        if (d.text.starts_with("STATUS=")) statuses += d.text + "\n";
    }
    beats.push_back(signalled);
    Clock::duration longest{};
    for (size_t i = 1; i < beats.size(); ++i) longest = std::max(longest, beats[i] - beats[i - 1]);
    const double longestSeconds = std::chrono::duration<double>(longest).count();
    std::printf("%s: %zu beats in %.1f s of flood, the longest gap %.3f s; STOPPING=1 %.3f s after SIGTERM, "
                "exit %.3f s after it\n",
                c.name, beats.size() - 2, std::chrono::duration<double>(signalled - start).count(), longestSeconds,
                stoppingAfter.value_or(-1), exitedAfter);
    EXPECT_LE(longest, beatEvery + beatMargin) << beats.size() - 2 << " beats; statuses:\n" << statuses;

    // The order before the flood shows in the status once it is refreshed (every 5 s).
    if (c.flood) {
        EXPECT_TRUE(std::regex_search(statuses, std::regex(R"(, \d+ messages?, the last at )"))) << statuses;
    }
    ASSERT_TRUE(stoppingAfter) << statuses;
    EXPECT_LE(*stoppingAfter, 0.5);
    // A message under way (the continuations) is given its 5 s grace.
    EXPECT_EQ(status, std::optional<int>(0)) << client.output();
    EXPECT_LE(exitedAfter, 6.0);
}

INSTANTIATE_TEST_SUITE_P(
    Floods, WatchdogUnderFlood,
    testing::Values(FloodCase{"PongsWS", Flood::pongs, false}, FloodCase{"PongsWSS", Flood::pongs, true},
                    FloodCase{"PingsWS", Flood::pings, false}, FloodCase{"PingsWSS", Flood::pings, true},
                    FloodCase{"EmptyContinuationsWS", Flood::emptyContinuations, false},
                    FloodCase{"EmptyContinuationsWSS", Flood::emptyContinuations, true},
                    FloodCase{"DeflatedMessagesWS", Flood::deflatedMessages, false},
                    FloodCase{"DeflatedMessagesWSS", Flood::deflatedMessages, true},
                    // The key-update server makes its 8 MiB stock of records before the flood
                    // begins: under emulation that alone outlasts the wait for it.
                    FloodCase{"KeyUpdatesWSSNativeOnly", std::nullopt, true}),
    [](const testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

}  // namespace
