// The client outside any service manager, given a NOTIFY_SOCKET it cannot use.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "support/capturedlog.hpp"
#include "support/process.hpp"
#include "support/scriptedserver.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pctest;

// Outside any manager: a NOTIFY_SOCKET that cannot be used costs one log line, and the client
// runs on as without one.
// Native only, as it has been since it shared a file with the service manager's suite
// (tests/e2e/slow/supervision_test.cpp), where a systemd user manager of the build machine
// starts the client. This test starts the client itself; under emulation it has not been tried.
TEST(SupervisionWithout, AnUnusableNotifySocketCostsOneLogLineNativeOnly) {
    const int port = freeLoopbackPort();
    ChildProcess client({.argv = {PRINTER_CLIENT_BIN, "-server", "ws://127.0.0.1:" + std::to_string(port) + "/ws",
                                  "-name", "kitchen"},
                         .setEnv = {"NOTIFY_SOCKET=/nonexistent/notify", "WATCHDOG_USEC=100000"}});
    ASSERT_TRUE(client.waitForOutput("disconnected: ", 10s, 2)) << client.output();
    client.signal(SIGTERM);
    auto status = client.wait(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    auto lines = logLines(client.output());
    ASSERT_GE(lines.size(), 4u) << client.output();
    EXPECT_EQ(lines[0], "[kitchen] service manager not notified: NOTIFY_SOCKET \"/nonexistent/notify\": "
                        "no such file or directory");
    for (size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("[kitchen] disconnected: ", 0), 0u) << lines[i];
    EXPECT_EQ(lines.back(), "[kitchen] exiting");
}

}  // namespace
