// Notifications to the service manager: the three variables, the socket's name, the datagrams
// as a datagram socket of the test receives them, the status texts, and what a hostile text
// can do to them. A socket that cannot be used: tests/e2e/process/notify_test.cpp.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <regex>

#include "app/runloop.hpp"
#include "app/servicemanager.hpp"
#include "base/utf8.hpp"
#include "support/capturedlog.hpp"
#include "support/notifyreceiver.hpp"
#include "support/scriptedserver.hpp"
#include "support/socketio.hpp"
#include "support/tempdir.hpp"
#include "support/wsbytes.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pctest;
using pc::LinkState;
using Phase = pc::LinkState::Phase;

pc::ServiceManagerEnvironment environment(std::string notifySocket,
                                          std::chrono::microseconds watchdog = {}) {
    return {.notifySocket = std::move(notifySocket), .watchdog = watchdog};
}

std::unique_ptr<pc::ServiceManagerNotifier> startNotifier(
    const pc::ServiceManagerEnvironment& env, const pc::StopRequest* stop = nullptr,
    pc::NotifierTiming timing = {}) {
    auto notifier = pc::ServiceManagerNotifier::start(env, stop, timing);
    if (!notifier) {
        ADD_FAILURE() << notifier.error().text;
        return nullptr;
    }
    return std::move(*notifier);
}

TEST(ServiceManagerEnvironment, ReadsTheThreeVariables) {
    const pid_t self = 4242;
    struct Case {
        const char *notifySocket, *watchdogUSec, *watchdogPID;
        std::string socket;
        long long watchdogUS;
    };
    const std::vector<Case> cases = {
        {nullptr, nullptr, nullptr, "", 0},
        {"", "3000000", nullptr, "", 3000000},  // empty counts as unset; the watchdog is read alone
        {"/run/systemd/notify", nullptr, nullptr, "/run/systemd/notify", 0},
        {"@x", "3000000", nullptr, "@x", 3000000},
        {"@x", "3000000", "4242", "@x", 3000000},
        {"@x", "3000000", "4243", "@x", 0},  // another process's watchdog
        {"@x", "3000000", "", "@x", 0},
        {"@x", "3000000", "pid", "@x", 0},
        {"@x", "3000000", "-4242", "@x", 0},
        {"@x", "0", nullptr, "@x", 0},
        {"@x", "", nullptr, "@x", 0},
        {"@x", "3s", nullptr, "@x", 0},
        {"@x", " 3000000", nullptr, "@x", 0},
        {"@x", "-1", nullptr, "@x", 0},
        {"@x", "1", nullptr, "@x", 1},
        // Periods past what the steady clock counts are held to the longest it does.
        {"@x", "4611686018427387904", nullptr, "@x", pc::longestWatchdog.count()},  // 2^62
        {"@x", "18446744073709551615", nullptr, "@x", pc::longestWatchdog.count()},
        {"@x", "99999999999999999999999", nullptr, "@x", pc::longestWatchdog.count()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.watchdogUSec ? c.watchdogUSec : "(unset)") + " pid " +
                     (c.watchdogPID ? c.watchdogPID : "(unset)"));
        auto env = pc::ServiceManagerEnvironment::from(c.notifySocket, c.watchdogUSec, c.watchdogPID, self);
        EXPECT_EQ(env.notifySocket, c.socket);
        EXPECT_EQ(env.watchdog.count(), c.watchdogUS);
    }
}

TEST(NotifyAddress, PathsAndAbstractNames) {
    const std::string path107 = "/" + std::string(106, 'p');
    const std::string abstract107 = "@" + std::string(107, 'a');
    struct Case {
        std::string value;
        std::string error;  // empty: usable
    };
    const std::vector<Case> cases = {
        {"/run/systemd/notify", ""},
        {"@/org/freedesktop/systemd1/notify/1234", ""},
        {path107, ""},
        {path107 + "p", "name too long (108 bytes, at most 107)"},
        {abstract107, ""},
        {abstract107 + "a", "name too long (108 bytes, at most 107)"},
        {"run/notify", "neither an absolute path nor an abstract name"},
        {"vsock:2:1234", "neither an absolute path nor an abstract name"},
        {"", "neither an absolute path nor an abstract name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        auto a = pc::notifyAddress(c.value);
        if (!c.error.empty()) {
            ASSERT_FALSE(a);
            EXPECT_NE(a.error().text.find("NOTIFY_SOCKET \"" + c.value + "\": "), std::string::npos)
                << a.error().text;
            EXPECT_NE(a.error().text.find(c.error), std::string::npos) << a.error().text;
            continue;
        }
        ASSERT_TRUE(a) << a.error().text;
        EXPECT_EQ(a->address.sun_family, AF_UNIX);
        const size_t base = offsetof(sockaddr_un, sun_path);
        if (c.value[0] == '@') {
            // The abstract name is exactly as long as the address says: no terminator.
            EXPECT_EQ(a->length, base + c.value.size());
            EXPECT_EQ(a->address.sun_path[0], '\0');
            EXPECT_EQ(std::string(a->address.sun_path + 1, c.value.size() - 1), c.value.substr(1));
        } else {
            EXPECT_EQ(a->length, base + c.value.size() + 1);
            EXPECT_EQ(std::string(a->address.sun_path), c.value);
        }
    }
}

TEST(ServiceManagerNotifier, NothingWithoutNotifySocket) {
    auto notifier = pc::ServiceManagerNotifier::start(environment("", 3s), nullptr);
    ASSERT_TRUE(notifier);
    EXPECT_EQ(*notifier, nullptr);
}

TEST(ServiceManagerNotifier, ReadyReachesAPathOrAnAbstractSocket) {
    TempDir dir;
    for (std::string name : {NotifyReceiver::abstractName(), dir.file("notify")}) {
        SCOPED_TRACE(name);
        NotifyReceiver manager(name);
        auto notifier = startNotifier(environment(name));
        ASSERT_NE(notifier, nullptr);
        EXPECT_EQ(manager.next(), "READY=1");
        notifier->connecting(1);
        EXPECT_EQ(manager.next(), "STATUS=connecting (attempt 1)");
        EXPECT_EQ(manager.drain(), std::vector<std::string>{});
    }
}

TEST(StatusText, EachStateInTheOperatorsWords) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const std::time_t t0 = 1797240601;  // 2026/12/14 09:30:01 UTC
    const std::string url = "wss://push.example.com/ws?branch_api_key=xxxxx&branch_id=7&printer_id=bar";
    struct Case {
        LinkState state;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{.phase = Phase::connecting, .attempt = 1}, "connecting (attempt 1)"},
        {{.phase = Phase::connecting, .attempt = 4817}, "connecting (attempt 4817)"},
        {{.phase = Phase::connected, .shownURL = url, .since = t0},
         "connected to " + url + " since 2026/12/14 09:30:01, no messages yet"},
        {{.phase = Phase::connected, .shownURL = url, .since = t0, .messages = 1, .lastMessage = t0 + 2},
         "connected to " + url + " since 2026/12/14 09:30:01, 1 message, the last at 2026/12/14 09:30:03"},
        {{.phase = Phase::connected, .shownURL = url, .since = t0, .messages = 42, .lastMessage = t0 + 1974},
         "connected to " + url + " since 2026/12/14 09:30:01, 42 messages, the last at 2026/12/14 10:02:55"},
        // A URL that would need escaping is quoted, as the reason always is.
        {{.phase = Phase::connected, .shownURL = "ws://h/a\nb", .since = t0},
         "connected to \"ws://h/a\\nb\" since 2026/12/14 09:30:01, no messages yet"},
        {{.phase = Phase::disconnected, .since = t0 + 676,
          .reason = "websocket: close 1006 (abnormal closure): unexpected EOF", .nextAttempt = t0 + 692},
         "disconnected at 2026/12/14 09:41:17: \"websocket: close 1006 (abnormal closure): unexpected "
         "EOF\"; next attempt at 2026/12/14 09:41:33"},
        {{.phase = Phase::disconnected, .since = t0, .reason = "Proxy Authentication Required",
          .nextAttempt = t0 + 1},
         "disconnected at 2026/12/14 09:30:01: \"Proxy Authentication Required\"; next attempt at "
         "2026/12/14 09:30:02"},
        {{.phase = Phase::stopping}, "stopping"},
    };
    for (const Case& c : cases) EXPECT_EQ(pc::statusText(c.state), c.text);
}

// A hostile server's close reason (or a proxy's reason phrase) must not add assignments to a
// datagram: a line feed would start "READY=1" or "MAINPID=1" of its own, a NUL would make the
// manager drop the whole datagram, bytes that are not UTF-8 would make it drop the status.
TEST(StatusText, OutsideTextIsEscapedIntoOneLine) {
    struct Case {
        std::string reason;
        std::string shown;  // as the status quotes it
    };
    const std::vector<Case> cases = {
        {"bye\nMAINPID=1\nREADY=1", R"("bye\nMAINPID=1\nREADY=1")"},
        {"cr\rlf\r\nSTOPPING=1", R"("cr\rlf\r\nSTOPPING=1")"},
        {std::string("nul\0WATCHDOG=trigger", 20), R"("nul\x00WATCHDOG=trigger")"},
        {"quote \" and backslash \\", R"("quote \" and backslash \\")"},
        {"not utf-8 \xff\xc3", R"("not utf-8 \xff\xc3")"},
        {"line separator \u2028 next line \u0085", R"("line separator \u2028 next line \u0085")"},
        {"caf\u00e9 \u2713", "\"caf\u00e9 \u2713\""},
    };
    for (const Case& c : cases) {
        std::string text = pc::statusText({.phase = Phase::disconnected, .reason = c.reason});
        EXPECT_NE(text.find(": " + c.shown + "; next attempt at "), std::string::npos) << text;
    }

    // Through the socket, as the manager reads it: one assignment, one line.
    NotifyReceiver manager(NotifyReceiver::abstractName());
    auto notifier = startNotifier(environment(manager.name()));
    ASSERT_NE(notifier, nullptr);
    EXPECT_EQ(manager.next(), "READY=1");
    for (const Case& c : cases) {
        notifier->disconnected(c.reason, 1s);
        auto datagram = manager.next();
        ASSERT_TRUE(datagram);
        EXPECT_EQ(datagram->rfind("STATUS=disconnected at ", 0), 0u) << *datagram;
        EXPECT_EQ(datagram->find('\n'), std::string::npos) << *datagram;
        EXPECT_EQ(datagram->find('\r'), std::string::npos) << *datagram;
        EXPECT_EQ(datagram->find('\0'), std::string::npos) << *datagram;
        EXPECT_TRUE(pc::validUTF8(*datagram)) << *datagram;
    }
}

TEST(StatusText, LongTextsAreCutBetweenCharacters) {
    // Escapes and multi-byte characters lie across every possible cut.
    std::string reason;
    while (reason.size() < 20000) reason += "\xe2\x9c\x93\n\x01\xff" "abc\u2028";
    for (size_t extra = 0; extra < 12; ++extra) {
        std::string r = std::string(extra, 'x') + reason;
        std::string text = pc::statusText({.phase = Phase::disconnected, .reason = r});
        SCOPED_TRACE(extra);
        EXPECT_LE(text.size(), pc::statusLimit);
        EXPECT_TRUE(pc::validUTF8(text));
        EXPECT_EQ(text.find('\n'), std::string::npos);
        // The cut keeps the line's own words after the reason, and splits no escape.
        EXPECT_TRUE(std::regex_search(text, std::regex(R"(([^\\]|\\\\)\.\.\."; next attempt at \d{4}/)")))
            << text.substr(text.size() - 80);
        std::string url = "ws://h/" + r;
        text = pc::statusText({.phase = Phase::connected, .shownURL = url, .messages = 18446744073709551615ull});
        EXPECT_LE(text.size(), pc::statusLimit);
        EXPECT_TRUE(pc::validUTF8(text));
        EXPECT_NE(text.find("...\" since "), std::string::npos);
    }
    std::string plainURL = "ws://h/" + std::string(20000, 'p');
    std::string text = pc::statusText({.phase = Phase::connected, .shownURL = plainURL});
    EXPECT_LE(text.size(), pc::statusLimit);
    EXPECT_NE(text.find("connected to \"ws://h/ppp"), std::string::npos) << text;
}

TEST(ServiceManagerNotifier, WatchdogBeatsInEveryWaitAtHalfItsTime) {
    NotifyReceiver manager(NotifyReceiver::abstractName());
    auto notifier = startNotifier(environment(manager.name(), 100ms));
    ASSERT_NE(notifier, nullptr);
    EXPECT_EQ(manager.next(), "READY=1");

    // Due half the watchdog's time after the start.
    auto due = notifier->wants().due;
    ASSERT_TRUE(due.isSet());
    auto left = due.when() - std::chrono::steady_clock::now();
    EXPECT_GT(left, 25ms);
    EXPECT_LE(left, 50ms);

    pc::Waiter waiter;
    waiter.add(*notifier);
    // A long wait for something else: the chore beats inside it.
    auto start = std::chrono::steady_clock::now();
    std::vector<std::chrono::steady_clock::duration> beats;
    while (std::chrono::steady_clock::now() - start < 500ms) {
        if (waiter.wait(manager.fd(), POLLIN, pc::Deadline::at(start + 500ms), pc::OnStop::keepWaiting()) != pc::WaitEnd::ready)
            continue;
        auto datagram = manager.next(0ms);
        ASSERT_EQ(datagram, "WATCHDOG=1");
        beats.push_back(std::chrono::steady_clock::now() - start);
    }
    // Ten beats are due in half a second; a loaded machine may delay some, never bring one early.
    EXPECT_GE(beats.size(), 4u);
    EXPECT_LE(beats.size(), 10u);
}

// Half of a huge WATCHDOG_USEC in the clock's nanoseconds once overflowed, and the client beat
// every millisecond or two.
TEST(ServiceManagerNotifier, AHugeWatchdogPeriodNeverOverflows) {
    const std::vector<std::string> periods = {
        "18446744073709551", std::to_string(pc::longestWatchdog.count()),
        std::to_string(pc::longestWatchdog.count() + 1), "4611686018427387904",
        "18446744073709551615", "18446744073709551616"};
    for (const std::string& usec : periods) {
        SCOPED_TRACE(usec);
        NotifyReceiver manager(NotifyReceiver::abstractName());
        auto env = pc::ServiceManagerEnvironment::from(manager.name().c_str(), usec.c_str(), nullptr, getpid());
        auto notifier = startNotifier(env);
        ASSERT_NE(notifier, nullptr);
        auto due = notifier->wants().due;
        ASSERT_TRUE(due.isSet());
        EXPECT_GT(due.when() - std::chrono::steady_clock::now(), std::chrono::hours(24 * 365));
        pc::Waiter waiter;
        waiter.add(*notifier);
        EXPECT_EQ(waiter.wait({}, pc::Deadline::after(20ms), pc::OnStop::keepWaiting()), pc::WaitEnd::deadline);
        EXPECT_EQ(manager.drain(), std::vector<std::string>{"READY=1"});
    }
}

TEST(ServiceManagerNotifier, NoWatchdogNoBeat) {
    NotifyReceiver manager(NotifyReceiver::abstractName());
    // WATCHDOG_PID of another process: the environment reads no watchdog.
    auto env = pc::ServiceManagerEnvironment::from(manager.name().c_str(), "100000",
                                                   std::to_string(getpid() + 1).c_str(), getpid());
    auto notifier = startNotifier(env);
    ASSERT_NE(notifier, nullptr);
    EXPECT_FALSE(notifier->wants().due.isSet());
    EXPECT_EQ(notifier->wants().fd, -1);  // no stop to watch either
    pc::Waiter waiter;
    waiter.add(*notifier);
    EXPECT_EQ(waiter.wait(manager.fd(), POLLIN, pc::Deadline::after(150ms), pc::OnStop::keepWaiting()), pc::WaitEnd::ready);
    EXPECT_EQ(manager.drain(), std::vector<std::string>{"READY=1"});
}

TEST(ServiceManagerNotifier, MessagesRefreshTheStatusAtMostEveryRefreshTime) {
    NotifyReceiver manager(NotifyReceiver::abstractName());
    auto notifier = startNotifier(environment(manager.name()), nullptr, {.statusRefresh = 300ms});
    ASSERT_NE(notifier, nullptr);
    EXPECT_EQ(manager.next(), "READY=1");
    // Taken before the status goes out, so that it bounds the refresh time from below.
    auto connectedAt = std::chrono::steady_clock::now();
    notifier->connected("ws://h/ws?token=xxxxx");
    auto first = manager.next();
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::regex_match(*first, std::regex(R"(STATUS=connected to ws://h/ws\?token=xxxxx since \S+ \S+, no messages yet)")))
        << *first;

    for (int i = 0; i < 3; ++i) notifier->message();
    EXPECT_EQ(manager.drain(), std::vector<std::string>{});  // none of them at once
    ASSERT_TRUE(notifier->wants().due.isSet());

    pc::Waiter waiter;
    waiter.add(*notifier);
    ASSERT_EQ(waiter.wait(manager.fd(), POLLIN, pc::Deadline::after(3s), pc::OnStop::keepWaiting()), pc::WaitEnd::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - connectedAt, 300ms);
    auto refreshed = manager.next(0ms);
    ASSERT_TRUE(refreshed);
    EXPECT_TRUE(std::regex_match(*refreshed, std::regex(R"(STATUS=connected to \S+ since \S+ \S+, 3 messages, the last at \S+ \S+)")))
        << *refreshed;
    EXPECT_FALSE(notifier->wants().due.isSet());  // nothing pending any more
}

TEST(ServiceManagerNotifier, AStopIsToldOnceFromTheFirstWaitThatSeesIt) {
    NotifyReceiver manager(NotifyReceiver::abstractName());
    pc::StopRequest stop;
    auto notifier = startNotifier(environment(manager.name()), &stop);
    ASSERT_NE(notifier, nullptr);
    EXPECT_EQ(manager.next(), "READY=1");
    notifier->connected("ws://h/ws");
    EXPECT_TRUE(manager.next());
    EXPECT_EQ(notifier->wants().fd, stop.wakeFD());

    pc::Waiter waiter(&stop);
    waiter.add(*notifier);
    stop.request();
    // A wait that the stop does not end (a message read to its end in the stop's grace).
    ASSERT_EQ(waiter.wait(manager.fd(), POLLIN, pc::Deadline::after(3s), pc::OnStop::keepWaiting()), pc::WaitEnd::ready);
    EXPECT_EQ(manager.next(0ms), "STOPPING=1\nSTATUS=stopping");
    EXPECT_EQ(notifier->wants().fd, -1);  // or every later poll would return at once

    // The status stays "stopping" whatever the loop reports on its way out.
    notifier->message();
    notifier->disconnected("websocket: close 1001 (going away)", 1s);
    notifier->connecting(2);
    notifier->stopping();
    EXPECT_EQ(waiter.wait({}, pc::Deadline::after(50ms), pc::OnStop::keepWaiting()), pc::WaitEnd::deadline);
    EXPECT_EQ(manager.drain(), std::vector<std::string>{});
}

// A manager whose queue is full (a busy boot) takes nothing for a while. Beats and statuses come
// again anyway, but READY=1 is said once: it must stay due until the manager takes it, or the
// unit never leaves "activating" and fails its start.
TEST(ServiceManagerNotifier, ReadyStaysDueUntilAFullManagerTakesIt) {
    NotifyReceiver manager(NotifyReceiver::abstractName());
    auto filler = pc::NotifySocket::open(manager.name());
    ASSERT_TRUE(filler) << filler.error().text;
    size_t queued = 0;
    for (;;) {
        auto sent = filler->send("filler");
        ASSERT_TRUE(sent) << sent.error().text;
        if (*sent == pc::NotifySocket::Delivery::dropped) break;
        ASSERT_LT(++queued, 100000u) << "the manager's queue never fills";
    }

    std::vector<std::string> complaints;
    pc::NotifierTiming timing{.retry = 20ms, .patience = 150ms};
    auto notifier = pc::ServiceManagerNotifier::start(
        environment(manager.name(), 100ms), nullptr, timing,
        [&](std::string_view text) { complaints.emplace_back(text); });
    ASSERT_TRUE(notifier) << notifier.error().text;
    ASSERT_NE(*notifier, nullptr);
    pc::Waiter waiter;
    waiter.add(**notifier);
    // Past its patience the notifier says once that the manager has not taken it yet.
    EXPECT_EQ(waiter.wait({}, pc::Deadline::after(400ms), pc::OnStop::keepWaiting()), pc::WaitEnd::deadline);
    EXPECT_EQ(complaints, std::vector<std::string>{
                              "service manager busy: READY=1 not taken for 150 ms, still trying"});

    // The queue drains; READY=1 comes first, then the beats go on, each alone.
    std::vector<std::string> datagrams = manager.drain();
    EXPECT_EQ(datagrams.size(), queued);
    for (const std::string& d : datagrams) ASSERT_EQ(d, "filler");
    ASSERT_EQ(waiter.wait(manager.fd(), POLLIN, pc::Deadline::after(3s), pc::OnStop::keepWaiting()), pc::WaitEnd::ready);
    auto first = manager.next(0ms);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->rfind("READY=1", 0) == 0) << *first;
    for (int beats = 0; beats < 2; ++beats) {
        ASSERT_EQ(waiter.wait(manager.fd(), POLLIN, pc::Deadline::after(3s), pc::OnStop::keepWaiting()), pc::WaitEnd::ready);
        EXPECT_EQ(manager.next(0ms), "WATCHDOG=1");
    }
    EXPECT_EQ(complaints.size(), 1u);
}

// The whole run loop and cycle against a server that pushes two orders and then closes with
// a hostile reason: what the manager is told, in order, and never the token.
TEST(ServiceManagerNotifier, TheRunLoopReportsEveryStateAndNoSecret) {
    ScriptedServer server([&](int& fd) {
        std::string request = readHTTPHead(fd);
        writeAll(fd, upgradeAnswer(request) + serverFrame(0x81, "order 1") + serverFrame(0x81, "order 2") +
                         serverFrame(0x88, closePayload(1008, "denied\nREADY=1")));
        readUntilClosed(fd, 5s);
    });
    NotifyReceiver manager(NotifyReceiver::abstractName());
    pc::StopRequest stop;
    auto notifier = startNotifier(environment(manager.name()), &stop);
    ASSERT_NE(notifier, nullptr);
    CapturedLog log;
    pc::Settings settings;
    settings.serverURL = server.wsURL();
    settings.token = "s3cret-token";
    int waits = 0;
    pc::Waiter waiter(&stop);
    waiter.add(*notifier);
    pc::runLoop(settings, waiter, log.logger,
                {.wait = [&](pc::Nanoseconds) { if (++waits == 2) stop.request(); },
                 .report = notifier.get()});

    std::vector<std::string> datagrams = manager.drain();
    std::string all;
    for (auto& d : datagrams) all += d + "\n--\n";
    EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
    const std::string shown = settings.serverURL + "?branch_id=101&printer_id=kitchen&restaurant_id=1&token=xxxxx";
    const std::string reason = R"("websocket: close 1008 (policy violation): denied\nREADY=1")";
    const std::vector<std::string> patterns = {
        "READY=1",
        R"(STATUS=connecting \(attempt 1\))",
        "STATUS=connected to " + std::regex_replace(shown, std::regex(R"([?.])"), R"(\$&)") +
            R"( since \S+ \S+, no messages yet)",
        R"(STATUS=disconnected at \S+ \S+: )" + std::regex_replace(reason, std::regex(R"([().\\])"), R"(\$&)") +
            R"(; next attempt at \S+ \S+)",
        R"(STATUS=connecting \(attempt 2\))",
        R"(STATUS=connected to .*, no messages yet)",
        R"(STATUS=disconnected at .*)",
        "STOPPING=1\nSTATUS=stopping",
    };
    ASSERT_EQ(datagrams.size(), patterns.size()) << all;
    for (size_t i = 0; i < patterns.size(); ++i)
        EXPECT_TRUE(std::regex_match(datagrams[i], std::regex(patterns[i]))) << datagrams[i];
}

}  // namespace
