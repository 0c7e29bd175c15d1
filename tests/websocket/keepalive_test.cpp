// The watch a link through a proxy keeps on its server: the timing rule on its own, then the
// link applying it over an in-memory transport (short intervals, so that it runs fast), and the
// stop request still working beside it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/memorytransport.hpp"
#include "support/wsbytes.hpp"
#include "websocket/keepalive.hpp"
#include "websocket/link.hpp"

namespace {

using namespace std::chrono_literals;
using pc::KeepAliveStep;
using pctest::MemoryTransport;
using Clock = pc::Deadline::Clock;
using Action = KeepAliveStep::Action;

// The rule at 15 s and 3 probes (60 s), times in seconds after the last arrival.
TEST(KeepAliveRule, Table) {
    struct Row {
        const char* name;
        std::optional<double> lastPing;  // nullopt: no ping yet
        double now;
        Action action;
        double until;  // Action::wait only
    };
    const Row rows[] = {
        {"just arrived", std::nullopt, 0, Action::wait, 15},
        {"quiet, not yet", std::nullopt, 14.999, Action::wait, 15},
        {"quiet for an interval", std::nullopt, 15, Action::ping, 0},
        {"late look", std::nullopt, 29, Action::ping, 0},
        {"ping sent", 15, 15, Action::wait, 30},
        {"next ping due", 15, 30, Action::ping, 0},
        {"last ping before death", 45, 45, Action::wait, 60},
        {"dead", 45, 60, Action::dead, 0},
        {"dead wins over a due ping", 30, 61, Action::dead, 0},
        {"dead without any ping", std::nullopt, 60, Action::dead, 0},
        {"late ping: the next counts from it", 22, 36, Action::wait, 37},
        {"answered ping: the count starts anew", -5, 10, Action::wait, 15},
    };
    const pc::KeepAliveWatch watch{15s, 60s};
    const Clock::time_point arrival = Clock::time_point{} + 1000h;
    auto at = [&](double seconds) {
        return arrival + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<Clock::time_point> lastPing;
        if (row.lastPing) lastPing = at(*row.lastPing);
        KeepAliveStep step = pc::keepAliveStep(watch, arrival, lastPing, at(row.now));
        EXPECT_EQ(step.action, row.action);
        if (row.action == Action::wait) {
            EXPECT_EQ(step.until, at(row.until));
        }
    }
}

TEST(KeepAliveRule, ErrorText) {
    pc::Error e = pc::silentServerError(30s);
    EXPECT_EQ(e.text, "websocket: nothing received from the server through the proxy for 30 s");
    EXPECT_TRUE(e.is(pc::ErrorKind::timeout));
    EXPECT_EQ(pc::silentServerError(150s).text,
              "websocket: nothing received from the server through the proxy for 150 s");
    EXPECT_EQ(pc::silentServerError(300ms).text,
              "websocket: nothing received from the server through the proxy for 300 ms");
}

// A scripted server behind the proxy: after each ping the client writes, `answer(n)` (n from
// 1) arrives at once, or nothing when it is empty. Records when each ping went out.
class AnsweringTransport : public MemoryTransport {
public:
    AnsweringTransport(std::vector<std::string> script, std::function<std::string(int)> answer,
                       Options options)
        : MemoryTransport(std::move(script), std::move(options)), answer_(std::move(answer)) {}

    pc::Status write(std::string_view data) override {
        auto st = MemoryTransport::write(data);
        if (!st) return st;
        auto frame = pctest::decodeClientFrame(data);
        EXPECT_TRUE(frame && frame->masked);
        if (frame && frame->byte0 == 0x89) {
            EXPECT_EQ(frame->payload, "");
            pings->push_back(Clock::now());
            if (std::string reply = answer_(static_cast<int>(pings->size())); !reply.empty()) push(reply);
        }
        return st;
    }

    std::shared_ptr<std::vector<Clock::time_point>> pings = std::make_shared<std::vector<Clock::time_point>>();

private:
    std::function<std::string(int)> answer_;
};

const pc::KeepAliveWatch shortWatch{50ms, 150ms};
const std::string silentText = "websocket: nothing received from the server through the proxy for 150 ms";

std::string frame(int byte0, std::string_view payload) {
    return pctest::serverFrame(static_cast<uint8_t>(byte0), payload);
}

struct WatchRun {
    std::vector<std::string> messages;
    pc::Error error;
    Clock::time_point start;      // before the first read: no later than any arrival
    Clock::time_point failedAt;
    std::vector<Clock::time_point> pings;
};

// Reads from a watched link until it fails.
WatchRun runWatched(std::vector<std::string> script, std::function<std::string(int)> answer,
                    MemoryTransport::Options options = {}) {
    options.atEnd = MemoryTransport::AtEnd::block;
    auto transport = std::make_unique<AnsweringTransport>(std::move(script), std::move(answer), options);
    auto pings = transport->pings;
    WatchRun run;
    run.start = Clock::now();
    pc::Link link(std::move(transport), pc::BufferedReader(), false, {.keepAlive = shortWatch});
    for (;;) {
        auto m = link.read();
        if (!m) {
            run.failedAt = Clock::now();
            run.error = m.error();
            break;
        }
        run.messages.emplace_back(m->payload);
    }
    run.pings = *pings;
    return run;
}

std::string nothing(int) { return {}; }

// Whatever the server sends keeps the link: pongs, data frames, single bytes of a message. Once
// it falls silent, pings go out an interval apart and the link fails at the detection time.
TEST(KeepAliveLink, PingsUntilTheServerFallsSilent) {
    const std::string hello = frame(0x81, "hello");
    const std::string slow = frame(0x81, "abcdef");  // 8 bytes
    struct Case {
        const char* name;
        std::vector<std::string> script;
        std::function<std::string(int)> answer;
        std::vector<std::string> messages;
        size_t pings;  // answered ones, then the two that go unanswered
    };
    const Case cases[] = {
        {"silence", {hello}, nothing, {"hello"}, 2},
        {"pongs", {hello}, [](int n) { return n <= 6 ? frame(0x8A, "") : ""; }, {"hello"}, 6 + 2},
        {"data frames", {hello}, [](int n) { return n <= 4 ? frame(0x81, std::to_string(n)) : ""; },
         {"hello", "1", "2", "3", "4"}, 4 + 2},
        {"a message trickling in", {hello + slow.substr(0, 3)},
         [slow](int n) { return n <= 5 ? slow.substr(2 + n, 1) : ""; }, {"hello", "abcdef"}, 5 + 2},
        {"silence with a message under way", {hello + slow.substr(0, 3)}, nothing, {"hello"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WatchRun run = runWatched(c.script, c.answer);
        EXPECT_EQ(run.messages, c.messages);
        EXPECT_EQ(run.error.text, silentText);
        EXPECT_TRUE(run.error.is(pc::ErrorKind::timeout));
        ASSERT_EQ(run.pings.size(), c.pings);
        // Never early; late by at most a loaded machine's scheduling delay.
        auto previous = run.start;
        for (auto ping : run.pings) {
            EXPECT_GE(ping - previous, shortWatch.interval);
            EXPECT_LT(ping - previous, shortWatch.interval + 500ms);
            previous = ping;
        }
        // The last answer arrived once the last answered ping was out.
        auto lastAnswer = c.pings > 2 ? run.pings[c.pings - 3] : run.start;
        EXPECT_GE(run.failedAt - lastAnswer, shortWatch.detection);
        EXPECT_LT(run.failedAt - lastAnswer, shortWatch.detection + 500ms);
    }
}

// A ping that cannot be written ends the link with the write's error, as a pong would.
TEST(KeepAliveLink, PingWriteFailureEndsTheLink) {
    MemoryTransport::Options options;
    options.failWriteAt = 1;
    WatchRun run = runWatched({frame(0x81, "hello")}, nothing, options);
    EXPECT_EQ(run.messages, std::vector<std::string>{"hello"});
    EXPECT_EQ(run.error.text, options.writeError.text);
}

// A link without a watch (a direct one) sends nothing of its own and lets the transport's own
// deadline stand.
TEST(KeepAliveLink, DirectLinkSendsNothing) {
    MemoryTransport::Options options;
    options.atEnd = MemoryTransport::AtEnd::block;
    auto transport = std::make_unique<MemoryTransport>(std::vector<std::string>{frame(0x81, "hello")}, options);
    auto state = transport->state();
    transport->setReadDeadline(pc::Deadline::after(150ms));
    pc::Link link(std::move(transport), pc::BufferedReader(), false);
    ASSERT_TRUE(link.read());
    auto m = link.read();
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(pc::ErrorKind::timeout)) << m.error().text;
    EXPECT_EQ(m.error().text, "read tcp 127.0.0.1:40000->127.0.0.1:8085: i/o timeout");
    EXPECT_EQ(MemoryTransport::snapshot(*state).written, "");
}

// The stop request beside the watch: an idle read still ends at once, without a ping; a
// message under way still gets the whole grace, under the grace's own deadline, even when the
// server would count as gone sooner. The stop comes before the read or while it waits.
TEST(KeepAliveLink, StopAndGraceUnchanged) {
    struct Case {
        const char* name;
        std::string script;
        pc::KeepAliveWatch watch;
        bool underway;
        bool stopWhileWaiting;
    };
    constexpr auto grace = 500ms;
    const std::string idle = frame(0x81, "hello");
    const std::string underway = idle + frame(0x81, "never complete").substr(0, 5);
    const Case cases[] = {
        {"idle, stop before the read", idle, {10s, 30s}, false, false},
        {"idle, stop while waiting", idle, {10s, 30s}, false, true},
        {"message under way, stop before the read", underway, {50ms, 150ms}, true, false},
        {"message under way, stop while waiting", underway, {50ms, 150ms}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pc::StopRequest stop;
        pc::Waiter waiter(&stop);
        MemoryTransport::Options options;
        options.atEnd = MemoryTransport::AtEnd::block;
        options.waiter = &waiter;
        auto transport = std::make_unique<MemoryTransport>(std::vector<std::string>{c.script}, options);
        auto state = transport->state();
        pc::Link link(std::move(transport), pc::BufferedReader(), false, {.grace = grace, .keepAlive = c.watch});
        ASSERT_TRUE(link.read());

        Clock::time_point requested = Clock::now();
        if (!c.stopWhileWaiting) stop.request();
        std::thread stopper([&] {
            if (!c.stopWhileWaiting) return;
            // The second transport read is the one that waits.
            for (int i = 0; i < 5000; ++i) {
                if (MemoryTransport::snapshot(*state).reads >= 2) break;
                std::this_thread::sleep_for(1ms);
            }
            requested = Clock::now();
            stop.request();
        });
        auto m = link.read();
        auto ended = Clock::now();
        stopper.join();
        ASSERT_FALSE(m);
        EXPECT_TRUE(m.error().is(pc::ErrorKind::stopped)) << m.error().text;
        auto seen = MemoryTransport::snapshot(*state);
        if (c.underway) {
            EXPECT_GE(ended - requested, grace);
            // The grace's end alone ends the transport's waits: the watch's deadline is gone.
            ASSERT_TRUE(seen.onStop.graceEnd().isSet());
            EXPECT_GE(seen.onStop.graceEnd().when() - requested, grace) << "the grace was cut short";
            EXPECT_FALSE(seen.readDeadline && seen.readDeadline->isSet()) << "the watch's deadline outlived the stop";
        } else {
            EXPECT_LT(ended - requested, 1s);
            EXPECT_EQ(seen.written, "") << "no ping for a stopped idle link";
        }
    }
}

}  // namespace
