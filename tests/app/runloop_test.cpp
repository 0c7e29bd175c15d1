// The run loop in the process: back-off sequence, log lines and stop handling.
#include <gtest/gtest.h>

#include <thread>

#include "app/runloop.hpp"
#include "support/capturedlog.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pctest;

// Eight cycles run, each followed by one wait, including cycles 3 and 6, which end without an
// error and log nothing. The delay doubles while it is under ten seconds, so 8 s becomes 16 s and
// then stays at 16 s; the ends at 3 and 6 do not reset it.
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
                         // The stop comes inside the eighth wait, so no ninth cycle runs and the
                         // loop logs "exiting".
                         if (waits.size() == 8) stop.request();
                     }});
    using std::chrono::seconds;
    EXPECT_EQ(waits, (std::vector<pc::Nanoseconds>{seconds(1), seconds(2), seconds(4), seconds(8),
                                                   seconds(16), seconds(16), seconds(16),
                                                   seconds(16)}));
    std::string text = log.text();
    // An empty list means every line the logger wrote carries its stamp.
    EXPECT_EQ(unstampedLines(text), std::vector<std::string>{});
    EXPECT_EQ(logLines(text),
              (std::vector<std::string>{"[dev] disconnected: boom 1", "[dev] disconnected: boom 2",
                                        "[dev] disconnected: boom 4", "[dev] disconnected: boom 5",
                                        "[dev] disconnected: boom 7", "[dev] disconnected: boom 8",
                                        "[dev] exiting"}));
}

// A stop requested before the loop starts keeps the cycle from ever running; default Settings log
// under the name "client".
TEST(RunLoop, StopBeforeTheFirstCycleOnlyLogsExiting) {
    pc::StopRequest stop;
    stop.request();
    stop.request();  // a second request changes nothing
    CapturedLog log;
    int cycles = 0;
    pc::Waiter waiter(&stop);
    pc::runLoop({}, waiter, log.logger, {.cycle = [&]() -> pc::Status { ++cycles; return {}; }});
    EXPECT_EQ(cycles, 0);
    std::string text = log.text();
    EXPECT_EQ(unstampedLines(text), std::vector<std::string>{});
    EXPECT_EQ(logLines(text), std::vector<std::string>{"[client] exiting"});
}

// Another thread stops a 60 s wait after 100 ms. The 30 s bound leaves room for a slow machine and
// still fails if the full minute passes.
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

}  // namespace
