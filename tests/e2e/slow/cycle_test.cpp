// The whole process: SIGTERM while the server streams without a pause, a message under way
// given its grace of seconds.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "support/capturedlog.hpp"
#include "support/process.hpp"
#include "support/scriptedserver.hpp"
#include "support/socketio.hpp"
#include "support/wsbytes.hpp"
#include "websocket/link.hpp"

namespace {

using namespace pctest;

// Reads and drops whatever arrives on fd until `done` or the stream ends.
void drainUntil(int fd, const std::atomic<bool>& done) {
    char buf[65536];
    while (!done) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
}

// SIGTERM while the server streams frames without a pause, so that no read of the client ever
// waits: control frames between messages end the run at once, a message under way within the
// grace, and the log shows the stop as any other stop.
TEST(Process, SigtermWhileTheServerStreams) {
    struct Case {
        const char* name;
        std::string begin;  // sent once after the first message
        std::string unit;   // then sent again and again
        bool readsPongs;
        bool underway;
    };
    const Case cases[] = {
        {"empty pongs", "", serverFrame(0x8A, ""), false, false},
        {"pings, pongs read", "", serverFrame(0x89, ""), true, false},
        {"empty continuations of a message", serverFrame(0x01, "begun"), serverFrame(0x00, ""), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> streaming;
        ScriptedServer server([&](int& fd) {
            std::string request = readHTTPHead(fd);
            if (request.empty()) return;
            std::atomic<bool> done{false};
            std::thread pongReader;
            if (c.readsPongs) pongReader = std::thread([&] { drainUntil(fd, done); });
            std::string burst;
            while (burst.size() < 64 * 1024) burst += c.unit;
            bool sending = writeAll(fd, upgradeAnswer(request) + serverFrame(0x81, "first") + c.begin);
            // Until the client has gone; the bound only keeps a client that never stops from
            // holding the test for ever.
            auto end = std::chrono::steady_clock::now() + 30s;
            for (size_t sent = 0; sending && std::chrono::steady_clock::now() < end; sent += burst.size()) {
                // The client has taken megabytes of the stream: it is well under way.
                if (sent == 64 * burst.size()) streaming.set_value();
                sending = writeAll(fd, burst);
            }
            done = true;
            if (pongReader.joinable()) pongReader.join();
        });
        std::string url = server.wsURL();
        ChildProcess child({.argv = {PRINTER_CLIENT_BIN, "-server", url, "-name", "dev"}});
        ASSERT_TRUE(child.waitForOutput("[dev] message: first\n", 10s)) << child.output();
        ASSERT_EQ(streaming.get_future().wait_for(10s), std::future_status::ready) << child.output();
        child.signal(SIGTERM);
        // Between messages the stop is acted on at once; a message under way gets the grace.
        auto bound = c.underway ? std::chrono::milliseconds(pc::stopGrace) + 3s : 3s;
        auto status = child.wait(bound);
        EXPECT_TRUE(status.has_value()) << "still running " << bound.count() << " ms after SIGTERM";
        if (!status) continue;
        EXPECT_EQ(*status, 0);
        EXPECT_EQ(withoutStamps(child.output()),
                  "[dev] connected to " + url + pctest::clientQuery +
                      "\n"
                      "[dev] message: first\n"
                      "[dev] exiting\n");
    }
}

}  // namespace
