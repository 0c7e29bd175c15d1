// Signals and secrets end to end: SIGTERM and SIGINT in every phase of a run end it with
// status 0 and "exiting" last; no log line and no /proc/PID/cmdline shows a credential.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "support/capturedlog.hpp"
#include "support/event.hpp"
#include "support/process.hpp"
#include "support/scriptedserver.hpp"
#include "support/socketio.hpp"
#include "support/wsbytes.hpp"

namespace {

using namespace std::chrono_literals;
using pctest::ChildProcess;
using pctest::Event;
using pctest::ScriptedServer;

const std::vector<std::string> proxyVariables = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                                 "NO_PROXY",   "no_proxy",   "REQUEST_METHOD"};

enum class Phase { opening, reading, waiting };

TEST(Signals, EveryPhaseEndsWithStatusZeroAndExitingLast) {
    struct Case {
        const char* name;
        Phase phase;
        int signal;
    };
    const Case cases[] = {
        {"SIGTERM while opening", Phase::opening, SIGTERM}, {"SIGINT while opening", Phase::opening, SIGINT},
        {"SIGTERM while reading", Phase::reading, SIGTERM}, {"SIGINT while reading", Phase::reading, SIGINT},
        {"SIGTERM while waiting", Phase::waiting, SIGTERM}, {"SIGINT while waiting", Phase::waiting, SIGINT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Event requestArrived, signalSent;
        ScriptedServer server([&](int& fd) {
            std::string request = pctest::readHTTPHead(fd);
            if (request.empty()) return;
            switch (c.phase) {
                case Phase::opening:
                    // The open is under way: the answer comes only after the signal.
                    requestArrived.set();
                    signalSent.wait(10s);
                    pctest::writeAll(fd, pctest::upgradeAnswer(request));
                    break;
                case Phase::reading:
                    pctest::writeAll(fd, pctest::upgradeAnswer(request) + pctest::serverFrame(0x81, "hi"));
                    break;
                case Phase::waiting:
                    pctest::writeAll(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
                    return;
            }
            pctest::readUntilClosed(fd, 10s);
        });
        std::string url = server.wsURL();
        ChildProcess client({.argv = {PRINTER_CLIENT_BIN, "-server", url, "-name", "sig"},
                             .unsetEnv = proxyVariables});
        switch (c.phase) {
            case Phase::opening:
                ASSERT_TRUE(requestArrived.wait(20s)) << client.output();
                break;
            case Phase::reading:
                ASSERT_TRUE(client.waitForOutput("[sig] message: hi\n", 20s)) << client.output();
                break;
            case Phase::waiting:
                ASSERT_TRUE(client.waitForOutput("[sig] disconnected: websocket: bad handshake\n", 20s))
                    << client.output();
                break;
        }
        client.signal(c.signal);
        signalSent.set();
        // Well inside the 45 s open limit and the 16 s back-off: the stop ended the run.
        auto status = client.wait(15s);
        std::string output = client.output();
        EXPECT_EQ(status, std::optional<int>(0)) << output;
        auto lines = pctest::logLines(output);
        EXPECT_EQ(lines.empty() ? std::string() : lines.back(), "[sig] exiting") << output;
        if (c.phase == Phase::opening) {
            // The stop cut the open short: neither "connected" nor "disconnected", and no new
            // attempt followed.
            EXPECT_EQ(output.find("[sig] connected to "), std::string::npos) << output;
            EXPECT_EQ(output.find("disconnected"), std::string::npos) << output;
            EXPECT_EQ(server.connections(), 1);
        }
    }
}

std::string commandLineOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Native only: /proc/PID/cmdline of an emulated program shows the emulator's own copy of the
// arguments, which the emulated client cannot reach.
TEST(Secrets, NoLogLineAndNoCommandLineShowsACredentialNativeOnly) {
    constexpr std::string_view token = "T0kenValue4711";
    constexpr std::string_view apiKey = "ApiKeyValue0815";
    constexpr std::string_view password = "PassWord2342";
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string urlSuffix;  // added to the server URL's path
        std::string userInfo;   // put before the host (the open refuses such a URL)
        bool sent = true;       // whether the credential goes out in the request
    };
    const std::string t(token), k(apiKey), p(password);
    const Case cases[] = {
        {"-token value", {"-token", t}},
        {"-token=value", {"-token=" + t}},
        {"--token value", {"--token", t}},
        {"--token=value", {"--token=" + t}},
        {"-api-key value", {"-api-key", k}},
        {"-api-key=value", {"-api-key=" + k}},
        {"--api-key value", {"--api-key", k}},
        {"--api-key=value", {"--api-key=" + k}},
        {"both, repeated", {"-token", "first" + t, "-api-key=first" + k, "-token=" + t, "--api-key", k}},
        // The identity's own token (empty here) replaces the URL's; a key in the URL stays.
        {"token in the server URL", {}, "?token=" + t, "", false},
        {"API key in the server URL", {}, "?branch_api_key=" + k, "", true},
        // A "#" in a value: the rest is the value's as far as secrets go, never a fragment shown.
        {"token with a # in the server URL", {}, "?token=abc#" + t, "", false},
        {"token after a # in the server URL", {}, "?a=1#x&token=" + t, "", false},
        {"password in the server URL", {}, "", "user:" + p + "@", false},
        // An unescaped "/" in the password: the URL does not parse, the password reads as a
        // port, and the error that says so shows none of it. Either side of the "/" holds the
        // whole password text, so a piece of it shown on its own is caught.
        {"password with a / in the server URL", {}, "", "user:" + p + "/" + p + "@", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex requestMutex;
        std::string firstRequest;
        ScriptedServer server([&](int& fd) {
            std::string request = pctest::readHTTPHead(fd);
            if (request.empty()) return;
            {
                std::lock_guard lock(requestMutex);
                if (firstRequest.empty()) firstRequest = request;
            }
            // A message, then a close: a connected line, a message line and a disconnect line.
            pctest::writeAll(fd, pctest::upgradeAnswer(request) + pctest::serverFrame(0x81, "hello") +
                                     pctest::serverFrame(0x88, pctest::closePayload(1000)));
            pctest::readUntilClosed(fd, 5s);
        });
        std::string url = "ws://" + c.userInfo + "127.0.0.1:" + std::to_string(server.port()) + "/ws" +
                          c.urlSuffix;
        std::vector<std::string> argv = {PRINTER_CLIENT_BIN, "-server", url, "-name", "sec"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        ChildProcess client({.argv = argv, .unsetEnv = proxyVariables});
        ASSERT_TRUE(client.waitForOutput("[sec] disconnected: ", 20s)) << client.output();
        std::string cmdline = commandLineOf(client.pid());
        client.signal(SIGTERM);
        EXPECT_EQ(client.wait(15s), std::optional<int>(0));
        std::string output = client.output();
        EXPECT_EQ(output.find("[sec] connected to ") != std::string::npos, c.userInfo.empty()) << output;
        for (std::string_view secret : {token, apiKey, password}) {
            EXPECT_EQ(output.find(secret), std::string::npos) << secret << " in the log:\n" << output;
            // Option values and the credentials inside the -server text are overwritten in place.
            EXPECT_EQ(cmdline.find(secret), std::string::npos) << secret << " in /proc/PID/cmdline";
        }
        // The cmdline was read, and the credential still reached the server: the masking is
        // for what is shown only.
        EXPECT_NE(cmdline.find("127.0.0.1"), std::string::npos);
        std::lock_guard lock(requestMutex);
        bool credentialSent = firstRequest.find(token) != std::string::npos ||
                              firstRequest.find(apiKey) != std::string::npos;
        EXPECT_EQ(credentialSent, c.sent) << firstRequest;
    }
}

}  // namespace
