// The client under a real service manager, as a notify-type unit with a watchdog: it is ready
// while the server is down, its status follows the link, a client whose loop stopped turning
// is killed and started again, and a stop ends it at once, also in the middle of an open.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>

#include "support/event.hpp"
#include "support/floodserver.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/scriptedserver.hpp"
#include "support/socketio.hpp"
#include "support/usermanager.hpp"
#include "support/wsbytes.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pctest;
using Clock = std::chrono::steady_clock;

constexpr const char* unit = "printer-client-test.service";

// Native only: a systemd user manager of the build machine starts the client.
class SupervisionNativeOnly : public ::testing::Test {
protected:
    void SetUp() override {
        manager_ = std::make_unique<UserServiceManager>();
        if (!manager_->ok()) GTEST_SKIP() << manager_->whyNot();
    }

    // Runs the client as a transient unit as the package's unit does: notify type, the
    // watchdog, started again whatever ends it. True once the manager took it as started.
    bool startClient(const std::string& url, int watchdogSeconds, std::vector<std::string> options = {}) {
        std::vector<std::string> argv = {
            "/usr/bin/systemd-run", "--user", "--unit", unit, "-p", "Type=notify", "-p", "NotifyAccess=main",
            "-p", "WatchdogSec=" + std::to_string(watchdogSeconds), "-p", "WatchdogSignal=SIGKILL",
            "-p", "Restart=always", "-p", "RestartSec=100ms", "-p", "TimeoutStopSec=5",
            "-p", "StandardError=append:/run/pctest/client.log",
            "-p", "ExecStopPost=/bin/sh -c 'echo \"$$SERVICE_RESULT $$EXIT_CODE $$EXIT_STATUS\" >/run/pctest/result'",
            "--"};
        // A client built for another architecture runs under the emulator, as the suites do.
        if (const char* emulator = std::getenv("PC_TEST_EMULATOR"); emulator && *emulator)
            argv.push_back(emulator);
        argv.insert(argv.end(), {PRINTER_CLIENT_BIN, "-server", url, "-name", "kitchen"});
        argv.insert(argv.end(), options.begin(), options.end());
        auto outcome = manager_->run(argv);
        if (outcome.status != 0) ADD_FAILURE() << "systemd-run: " << outcome.output;
        return outcome.status == 0;
    }

    std::map<std::string, std::string> state() {
        return manager_->show(unit, "ActiveState,SubState,StatusText,NRestarts,MainPID");
    }

    // Waits until `condition` holds for the unit's state, keeping every status text seen.
    template <class Condition>
    bool waitForState(Condition condition, std::chrono::milliseconds timeout) {
        return waitUntil([&] {
            auto s = state();
            if (!s["StatusText"].empty() && (statuses_.empty() || statuses_.back() != s["StatusText"]))
                statuses_.push_back(s["StatusText"]);
            return condition(s);
        }, timeout);
    }

    std::string diagnosis() {
        std::string text = "statuses seen:\n";
        for (auto& s : statuses_) text += "  " + s + "\n";
        return text + "client log:\n" + manager_->readRunFile("/run/pctest/client.log");
    }

    std::unique_ptr<UserServiceManager> manager_;
    std::vector<std::string> statuses_;
};

bool statusMatches(const std::string& status, const std::string& pattern) {
    return std::regex_match(status, std::regex(pattern));
}

TEST_F(SupervisionNativeOnly, ActiveWhileTheServerIsDown) {
    const int port = freeLoopbackPort();
    ASSERT_TRUE(startClient("ws://127.0.0.1:" + std::to_string(port) + "/ws", 3));
    // systemd-run returns once the start job is done, that is once READY=1 came.
    auto s = state();
    EXPECT_EQ(s["ActiveState"], "active");
    EXPECT_EQ(s["SubState"], "running");
    auto times = manager_->show(unit, "ExecMainStartTimestampMonotonic,ActiveEnterTimestampMonotonic");
    long long readyUS = std::stoll(times["ActiveEnterTimestampMonotonic"]) -
                        std::stoll(times["ExecMainStartTimestampMonotonic"]);
    std::cout << "time to READY: " << readyUS / 1000.0 << " ms\n";
    RecordProperty("readyMicroseconds", std::to_string(readyUS));

    const std::string refused = "disconnected at \\S+ \\S+: \"dial tcp 127\\.0\\.0\\.1:" + std::to_string(port) +
                                ": connect: connection refused\"; next attempt at \\S+ \\S+";
    // It stays up and keeps trying, a new status after each failure: the back-off waits (1, 2,
    // then 4 s) feed the watchdog.
    auto failures = [&] {
        return std::count_if(statuses_.begin(), statuses_.end(),
                             [&](const std::string& st) { return statusMatches(st, refused); });
    };
    EXPECT_TRUE(waitForState([&](auto&) { return failures() >= 4; }, 15s)) << diagnosis();
    s = state();
    EXPECT_EQ(s["ActiveState"], "active");
    EXPECT_EQ(s["NRestarts"], "0") << diagnosis();
}

TEST_F(SupervisionNativeOnly, StatusFollowsConnectDisconnectAndReconnect) {
    const int port = freeLoopbackPort();
    // Twenty orders 0.3 s apart, then a close with a reason; and so on for every link.
    ChildProcess server({.argv = {"/usr/bin/python3", sourcePath("demo/push_server.py"), "--port",
                                  std::to_string(port), "--interval", "0.3", "--messages", "20",
                                  "--close-code", "1001", "--close-reason", "moving on"}});
    ASSERT_TRUE(server.waitForOutput("listening", 20s)) << server.output();
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
    ASSERT_TRUE(startClient(url, 3, {"-token", "s3cret-token"}));

    const std::string connected = "connected to ws://127\\.0\\.0\\.1:" + std::to_string(port) +
                                  "/ws\\?branch_id=101&printer_id=kitchen&restaurant_id=1&token=xxxxx since "
                                  "\\S+ \\S+, ";
    auto seen = [&](const std::string& pattern) {
        for (auto& s : statuses_)
            if (statusMatches(s, pattern)) return true;
        return false;
    };
    EXPECT_TRUE(waitForState([&](auto& st) { return statusMatches(st["StatusText"], connected + "no messages yet"); }, 10s))
        << diagnosis();
    EXPECT_TRUE(waitForState([&](auto& st) {
        return statusMatches(st["StatusText"], connected + "\\d+ messages, the last at \\S+ \\S+");
    }, 15s)) << diagnosis();
    EXPECT_TRUE(waitForState([&](auto& st) {
        return statusMatches(st["StatusText"], "disconnected at \\S+ \\S+: \"websocket: close 1001 \\(going away\\): "
                                               "moving on\"; next attempt at \\S+ \\S+");
    }, 15s)) << diagnosis();
    EXPECT_TRUE(waitForState([&](auto& st) { return statusMatches(st["StatusText"], connected + ".*"); }, 15s))
        << diagnosis();
    EXPECT_TRUE(seen(connected + "no messages yet"));
    for (auto& s : statuses_) EXPECT_EQ(s.find("s3cret"), std::string::npos) << s;
    auto s = state();
    EXPECT_EQ(s["ActiveState"], "active");
    EXPECT_EQ(s["NRestarts"], "0") << diagnosis();
}

TEST_F(SupervisionNativeOnly, TheWatchdogRestartsAClientThatNoLongerRuns) {
    const int port = freeLoopbackPort();
    ASSERT_TRUE(startClient("ws://127.0.0.1:" + std::to_string(port) + "/ws", 2));
    auto before = state();
    ASSERT_EQ(before["ActiveState"], "active");
    // Alive through two watchdog times first.
    ASSERT_FALSE(waitForState([&](auto& st) { return st["NRestarts"] != "0"; }, 4500ms)) << diagnosis();

    auto stoppedAt = Clock::now();
    auto sent = manager_->systemctl({"kill", "--kill-who=main", "--signal=SIGSTOP", unit});
    ASSERT_EQ(sent.status, 0) << sent.output;
    ASSERT_TRUE(waitForState([&](auto& st) {
        return st["NRestarts"] == "1" && st["MainPID"] != before["MainPID"] && st["MainPID"] != "0" &&
               st["ActiveState"] == "active";
    }, 15s)) << diagnosis();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stoppedAt);
    std::cout << "from SIGSTOP to the new MainPID: " << took.count() << " ms\n";
    RecordProperty("restartMilliseconds", std::to_string(took.count()));
    // The watchdog's time at most, the restart delay, and the polling's slack.
    EXPECT_LT(took, 2000ms + 100ms + 1500ms);
    // The new process tells its state again.
    EXPECT_TRUE(waitForState([&](auto& st) { return statusMatches(st["StatusText"], "(connecting|disconnected) .*"); }, 5s))
        << diagnosis();
}

// A link that is up and quiet waits in its read for the next message for as long as the
// server is silent: that wait must feed the watchdog too.
TEST_F(SupervisionNativeOnly, AnIdleLinkKeepsTheWatchdogQuiet) {
    Event done;
    ScriptedServer server([&](int& fd) {
        std::string request = readHTTPHead(fd);
        writeAll(fd, upgradeAnswer(request));
        done.wait(30s);
    });
    ASSERT_TRUE(startClient(server.wsURL(), 2));
    EXPECT_TRUE(waitForState([&](auto& st) { return st["StatusText"].rfind("connected to ", 0) == 0; }, 10s))
        << diagnosis();
    auto pid = state()["MainPID"];
    EXPECT_FALSE(waitForState([&](auto& st) { return st["NRestarts"] != "0" || st["MainPID"] != pid; }, 5s))
        << diagnosis();
    done.set();
}

// A server that floods the link with pongs never lets the client's socket run dry, so the
// client never waits; its loop turns all the same, and the manager must see it so: no restart
// through several watchdog times.
TEST_F(SupervisionNativeOnly, AFloodThatCompletesNoMessageKeepsTheWatchdogFed) {
    FloodServer server(Flood::pongs, 30s);
    ASSERT_TRUE(startClient(server.url(), 2));
    ASSERT_TRUE(server.flooding().wait(10s)) << diagnosis();
    auto pid = state()["MainPID"];
    EXPECT_FALSE(waitForState([&](auto& st) { return st["NRestarts"] != "0" || st["MainPID"] != pid; }, 10s))
        << diagnosis();
    EXPECT_FALSE(server.ended().wait(0ms)) << "the flood ended before the watch did";
    EXPECT_EQ(state()["ActiveState"], "active");
}

// The server takes the connection and never answers the upgrade: the open's wait feeds the
// watchdog, and a stop in the middle of the open ends the client at once, with status 0.
TEST_F(SupervisionNativeOnly, AStopDuringAnOpenEndsItWithinASecond) {
    Event done;
    ScriptedServer server([&](int& fd) {
        readHTTPHead(fd);
        done.wait(60s);
    });
    ASSERT_TRUE(startClient(server.wsURL(), 2));
    ASSERT_TRUE(waitForState([&](auto& st) { return st["StatusText"] == "connecting (attempt 1)"; }, 10s))
        << diagnosis();
    ASSERT_TRUE(waitUntil([&] { return server.connections() > 0; }, 10s));
    EXPECT_FALSE(waitForState([&](auto& st) { return st["NRestarts"] != "0"; }, 4500ms)) << diagnosis();

    auto start = Clock::now();
    auto stopped = manager_->systemctl({"stop", unit});
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    done.set();
    std::cout << "systemctl stop during an open: " << took.count() << " ms\n";
    EXPECT_EQ(stopped.status, 0) << stopped.output;
    EXPECT_LT(took, 1000ms) << diagnosis();
    EXPECT_EQ(manager_->readRunFile("/run/pctest/result"), "success exited 0\n") << diagnosis();
}

// Under the package's unit the log goes to the journal, and each entry tells journald its
// priority: `journalctl -p warning` shows the faults alone, and `-o cat` the very lines the log
// has always had, without the prefix. Native only: a systemd user manager of the build machine,
// and its journald, start the client.
TEST(SupervisionJournalNativeOnly, PrioritiesTellAFaultFromAnOrder) {
    UserServiceManager manager({.journal = true});
    if (!manager.ok()) GTEST_SKIP() << manager.whyNot();
    ScriptedServer server([](int& fd) {
        std::string request = readHTTPHead(fd);
        writeAll(fd, upgradeAnswer(request) + serverFrame(0x81, "order 1"));
    });
    std::vector<std::string> argv = {"/usr/bin/systemd-run", "--user", "--unit", unit, "-p", "Type=notify",
                                     "-p", "StandardError=journal", "-p", "SyslogIdentifier=pcjournal", "--"};
    if (const char* emulator = std::getenv("PC_TEST_EMULATOR"); emulator && *emulator) argv.push_back(emulator);
    argv.insert(argv.end(), {PRINTER_CLIENT_BIN, "-server", server.wsURL(), "-name", "kitchen"});
    auto started = manager.run(argv);
    ASSERT_EQ(started.status, 0) << started.output;
    auto journal = [&](std::vector<std::string> options) {
        std::vector<std::string> command = {"/usr/bin/journalctl", "--no-pager", "-o", "cat", "-t", "pcjournal"};
        command.insert(command.end(), options.begin(), options.end());
        return manager.run(command).output;
    };
    ASSERT_TRUE(waitUntil([&] { return journal({}).find("disconnected: ") != std::string::npos; }, 20s))
        << journal({});
    auto stopped = manager.systemctl({"stop", unit});
    ASSERT_EQ(stopped.status, 0) << stopped.output;
    ASSERT_TRUE(waitUntil([&] { return journal({}).find("[kitchen] exiting") != std::string::npos; }, 10s))
        << journal({});

    const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
    const std::regex fault(stamp + R"(\[kitchen\] disconnected: .*)");
    const std::regex course(stamp + R"(\[kitchen\] (connected to ws://\S+|message: order 1|exiting))");
    size_t faults = 0, others = 0;
    std::istringstream warnings(journal({"-p", "warning"}));
    for (std::string line; std::getline(warnings, line);) {
        EXPECT_TRUE(std::regex_match(line, fault)) << line;
        ++faults;
    }
    std::istringstream all(journal({}));
    for (std::string line; std::getline(all, line);) {
        EXPECT_TRUE(std::regex_match(line, fault) || std::regex_match(line, course)) << line;
        if (std::regex_match(line, course)) ++others;
    }
    EXPECT_GE(faults, 1u);
    EXPECT_GE(others, 3u);  // connected, the order, exiting
}

}  // namespace
