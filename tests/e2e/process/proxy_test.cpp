// The whole client with a proxy in a CGI environment: HTTP_PROXY there may come from the
// request, so the client refuses it and says why.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;

TEST(ClientThroughProxy, CGIEnvironmentRefusesHTTPProxy) {
    pctest::ChildProcess client({.argv = {PRINTER_CLIENT_BIN, "-name", "dev"},
                                 .setEnv = {"HTTP_PROXY=http://127.0.0.1:9", "REQUEST_METHOD=GET"},
                                 .unsetEnv = {"http_proxy", "NO_PROXY", "no_proxy"}});
    ASSERT_TRUE(client.waitForOutput("disconnected", 10s)) << client.output();
    client.signal(SIGTERM);
    ASSERT_TRUE(client.wait(5s));
    EXPECT_NE(client.output().find("[dev] disconnected: proxy: refusing to use HTTP_PROXY value "
                                   "because REQUEST_METHOD is set (CGI environment)\n"),
              std::string::npos)
        << client.output();
}

}  // namespace
