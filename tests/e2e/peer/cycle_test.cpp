// The whole process against the real push server.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "support/capturedlog.hpp"
#include "support/process.hpp"
#include "support/scriptedserver.hpp"

namespace {

using namespace pctest;

// Against the real push server: fragmented messages with pings, then a close with a reason.
TEST(Process, RealPushServer) {
    // The port is only picked here and handed to the server as an argument, so the server and the
    // client's URL below agree on it.
    int port = freeLoopbackPort();
    ChildProcess server({.argv = {"/usr/bin/python3", sourcePath("demo/push_server.py"), "--port",
                                  std::to_string(port), "--interval", "0.05", "--messages", "3",
                                  "--fragment", "--ping", "--close-code", "4000", "--close-reason",
                                  "bye"}});
    // The client is started only once the server has printed "listening", so its first connect
    // finds the port bound.
    ASSERT_TRUE(server.waitForOutput("listening", 20s)) << server.output();
    std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
    ChildProcess child({.argv = {PRINTER_CLIENT_BIN, "-server", url, "-api-key", "k3y"}});
    // "disconnected" appears only after the server's close, which follows the three orders, so
    // SIGINT comes after a whole cycle.
    ASSERT_TRUE(child.waitForOutput("disconnected", 20s)) << child.output();
    child.signal(SIGINT);
    ASSERT_TRUE(child.wait(5s));
    // Stamps are removed so that whole log lines, newline included, can be matched with find.
    std::string out = withoutStamps(child.output());
    // The query string must show the key as xxxxx; the check further down makes sure "k3y" itself
    // appears nowhere in the log.
    EXPECT_NE(out.find("[client] connected to " + url +
                       "?branch_api_key=xxxxx&branch_id=101&printer_id=kitchen&restaurant_id=1\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("[client] message: {\"table\": 4, \"items\": [{\"dish\": \"margherita\", "
                       "\"qty\": 2}, {\"dish\": \"tiramisu\", \"qty\": 1}], \"order\": 1}\n"),
              std::string::npos) << out;
    // The third order's line must be followed directly by the close line, code 4000 and reason
    // "bye".
    EXPECT_NE(out.find("\"order\": 3}\n[client] disconnected: websocket: close 4000: bye\n"),
              std::string::npos) << out;
    EXPECT_EQ(out.find("k3y"), std::string::npos);
    EXPECT_TRUE(out.ends_with("[client] exiting\n")) << out;
}

}  // namespace
