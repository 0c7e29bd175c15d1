// The run loop through the binary, in real time: the first back-off delays between refused
// attempts, and SIGTERM during a wait.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/capturedlog.hpp"
#include "support/process.hpp"
#include "support/scriptedserver.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pctest;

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
    std::string output = child.output();
    EXPECT_EQ(unstampedLines(output), std::vector<std::string>{});
    auto lines = logLines(output);
    ASSERT_EQ(lines.size(), 4u);
    std::string refused = "[dev] disconnected: dial tcp 127.0.0.1:" + std::to_string(port) +
                          ": connect: connection refused";
    EXPECT_EQ(lines[0], refused);
    EXPECT_EQ(lines[2], refused);
    EXPECT_EQ(lines[3], "[dev] exiting");
}

}  // namespace
