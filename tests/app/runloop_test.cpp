// The run loop: back-off sequence, log lines and stop handling.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "app/runloop.hpp"
#include "support/capturedlog.hpp"
#include "support/process.hpp"
#include "support/scriptedserver.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pctest;


// Log lines without their date and time.
std::vector<std::string> messages(const std::string& text) {
    std::vector<std::string> out;
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos);
        EXPECT_TRUE(std::regex_search(line, stamp)) << line;
        out.push_back(line.substr(20));
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

TEST(RunLoop, DelaysDoubleBelowTenSecondsAndNeverReset) {
    pc::StopRequest stop;
    CapturedLog log;
    pc::Settings settings;
    settings.clientName = "dev";
    std::vector<pc::Nanoseconds> waits;
    int cycles = 0;
    pc::Waiter waiter(&stop);
    pc::runLoop(settings, waiter, log.logger,
                {.cycle =
                     [&]() -> pc::Status {
                         ++cycles;
                         // Every third cycle ends without an error, as a stop would.
                         if (cycles % 3 == 0) return {};
                         return pc::fail("boom " + std::to_string(cycles));
                     },
                 .wait =
                     [&](pc::Nanoseconds d) {
                         waits.push_back(d);
                         if (waits.size() == 8) stop.request();
                     }});
    using std::chrono::seconds;
    EXPECT_EQ(waits, (std::vector<pc::Nanoseconds>{seconds(1), seconds(2), seconds(4), seconds(8),
                                                   seconds(16), seconds(16), seconds(16),
                                                   seconds(16)}));
    EXPECT_EQ(messages(log.text()),
              (std::vector<std::string>{"[dev] disconnected: boom 1", "[dev] disconnected: boom 2",
                                        "[dev] disconnected: boom 4", "[dev] disconnected: boom 5",
                                        "[dev] disconnected: boom 7", "[dev] disconnected: boom 8",
                                        "[dev] exiting"}));
}

TEST(RunLoop, StopBeforeTheFirstCycleOnlyLogsExiting) {
    pc::StopRequest stop;
    stop.request();
    stop.request();  // a second request changes nothing
    CapturedLog log;
    int cycles = 0;
    pc::Waiter waiter(&stop);
    pc::runLoop({}, waiter, log.logger, {.cycle = [&]() -> pc::Status { ++cycles; return {}; }});
    EXPECT_EQ(cycles, 0);
    EXPECT_EQ(messages(log.text()), std::vector<std::string>{"[client] exiting"});
}

TEST(RunLoop, StopEndsTheWaitAtOnce) {
    pc::StopRequest stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);  // the wait must already be running
        stop.request();
    });
    auto start = std::chrono::steady_clock::now();
    pc::Waiter waiter(&stop);
    pc::waitUnlessStopped(waiter, 60s);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_TRUE(stop.requested());
}

// Real time, through the binary: refused attempts spaced by the first delays, and SIGTERM
// during a wait ends the process at once with the exiting line last and status 0.
TEST(RunLoop, RealDelaysAndSignalDuringWait) {
    int port = freeLoopbackPort();
    std::string server = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
    ChildProcess child({.argv = {PRINTER_CLIENT_BIN, "-server", server, "-name", "dev"}});
    std::vector<std::chrono::steady_clock::time_point> seen;
    for (int n = 1; n <= 3; ++n) {
        ASSERT_TRUE(child.waitForOutput("disconnected", 15s, n));
        seen.push_back(std::chrono::steady_clock::now());
    }
    // Attempts 2 and 3 follow waits of 1 s and 2 s.
    EXPECT_GE(seen[1] - seen[0], 900ms);
    EXPECT_GE(seen[2] - seen[1], 1900ms);
    EXPECT_LT(seen[2] - seen[1], 3500ms);
    child.signal(SIGTERM);
    auto status = child.wait(3s);  // the 4 s wait is cut short
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    auto lines = messages(child.output());
    ASSERT_EQ(lines.size(), 4u);
    std::string refused = "[dev] disconnected: dial tcp 127.0.0.1:" + std::to_string(port) +
                          ": connect: connection refused";
    EXPECT_EQ(lines[0], refused);
    EXPECT_EQ(lines[2], refused);
    EXPECT_EQ(lines[3], "[dev] exiting");
}

TEST(Logger, StampIsLocalTimeZeroFilled) {
    setenv("TZ", "UTC", 1);
    tzset();
    char out[20];
    pc::Logger::formatStamp(0, out);
    EXPECT_EQ(std::string(out, 20), "1970/01/01 00:00:00 ");
    pc::Logger::formatStamp(1781234567, out);  // 2026-06-12 03:22:47 UTC
    EXPECT_EQ(std::string(out, 20), "2026/06/12 03:22:47 ");
    setenv("TZ", "Asia/Kolkata", 1);  // +05:30
    tzset();
    pc::Logger::formatStamp(1781234567, out);
    EXPECT_EQ(std::string(out, 20), "2026/06/12 08:52:47 ");
    unsetenv("TZ");
    tzset();
}

TEST(Logger, OneLineFeedUnlessTheMessageEndsWithOne) {
    CapturedLog log;
    log.logger.log({"[a] message: ", "x\ny\n"});
    log.logger.log({"[a] message: ", ""});
    log.logger.log({"[a] exiting"});
    std::string text = log.text();
    static const std::regex shape(
        R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[a\] message: x\ny\n)"
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[a\] message: \n)"
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[a\] exiting\n$)");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

}  // namespace
