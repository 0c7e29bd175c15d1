// The whole process against a scripted server: a stop while connected.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "support/capturedlog.hpp"
#include "support/process.hpp"
#include "support/scriptedserver.hpp"
#include "support/socketio.hpp"
#include "support/wsbytes.hpp"

namespace {

using namespace pctest;

// The whole process: SIGTERM while connected logs no "disconnected" line, ends at once with
// the exiting line last and status 0.
TEST(Process, SigtermWhileConnected) {
    ScriptedServer server([&](int& fd) {
        std::string request = readHTTPHead(fd);
        writeAll(fd, upgradeAnswer(request) + serverFrame(0x81, "order 1"));
        readUntilClosed(fd, 20s);
    });
    std::string url = server.wsURL();
    ChildProcess child({.argv = {PRINTER_CLIENT_BIN, "-server", url, "-name", "dev"}});
    ASSERT_TRUE(child.waitForOutput("message: order 1", 10s)) << child.output();
    child.signal(SIGTERM);
    auto status = child.wait(3s);
    ASSERT_TRUE(status) << child.output();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(withoutStamps(child.output()),
              "[dev] connected to " + url + pctest::clientQuery +
                  "\n"
                  "[dev] message: order 1\n"
                  "[dev] exiting\n");
}

}  // namespace
