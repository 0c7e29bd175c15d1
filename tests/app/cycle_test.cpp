// The connection cycle: the connection URL, its log lines, and whole runs against a scripted
// server and the real push server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "app/cycle.hpp"
#include "support/capturedlog.hpp"
#include "support/process.hpp"
#include "support/scriptedserver.hpp"
#include "support/socketio.hpp"
#include "support/wsbytes.hpp"
#include "websocket/link.hpp"

namespace {

using namespace pctest;

struct URLCase {
    std::string server, token, apiKey, restaurant = "1", branch = "101", printer = "kitchen";
    std::string sent;   // the URL as the link gets it
    std::string shown;  // the URL as the "connected" line shows it
};

TEST(ConnectionURL, IdentityQuery) {
    const std::vector<URLCase> cases = {
        {.server = "ws://127.0.0.1:8085/ws",
         .sent = "ws://127.0.0.1:8085/ws?branch_id=101&printer_id=kitchen&restaurant_id=1&token=",
         .shown = "ws://127.0.0.1:8085/ws?branch_id=101&printer_id=kitchen&restaurant_id=1&token="},
        {.server = "ws://h/ws", .token = "s3cret",
         .sent = "ws://h/ws?branch_id=101&printer_id=kitchen&restaurant_id=1&token=s3cret",
         .shown = "ws://h/ws?branch_id=101&printer_id=kitchen&restaurant_id=1&token=xxxxx"},
        {.server = "ws://h/ws", .token = "t", .apiKey = "k&y",
         .sent = "ws://h/ws?branch_api_key=k%26y&branch_id=101&printer_id=kitchen&restaurant_id=1",
         .shown = "ws://h/ws?branch_api_key=xxxxx&branch_id=101&printer_id=kitchen&restaurant_id=1"},
        {.server = "ws://h/ws", .restaurant = "", .branch = "", .printer = "",
         .sent = "ws://h/ws?printer_id=&token=", .shown = "ws://h/ws?printer_id=&token="},
        {.server = "wss://h/ws?printer_id=old&zone=patio", .printer = "bar",
         .sent = "wss://h/ws?branch_id=101&printer_id=bar&restaurant_id=1&token=&zone=patio",
         .shown = "wss://h/ws?branch_id=101&printer_id=bar&restaurant_id=1&token=&zone=patio"},
        // Unreadable pieces vanish; escapes are normalised on the way out.
        {.server = "ws://h/ws?a=1;2&b=%zz&c=%2f&d=/&e=%20&f=+",
         .sent = "ws://h/ws?branch_id=101&c=%2F&d=%2F&e=+&f=+&printer_id=kitchen&restaurant_id=1&token=",
         .shown = "ws://h/ws?branch_id=101&c=%2F&d=%2F&e=+&f=+&printer_id=kitchen&restaurant_id=1&token="},
        {.server = "ws://h/ws", .printer = "a b&cé",
         .sent = "ws://h/ws?branch_id=101&printer_id=a+b%26c%C3%A9&restaurant_id=1&token=",
         .shown = "ws://h/ws?branch_id=101&printer_id=a+b%26c%C3%A9&restaurant_id=1&token="},
        // A credential written into the server URL itself still goes out, and is masked too.
        {.server = "ws://h/ws?token=old", .apiKey = "new",
         .sent = "ws://h/ws?branch_api_key=new&branch_id=101&printer_id=kitchen&restaurant_id=1&token=old",
         .shown = "ws://h/ws?branch_api_key=xxxxx&branch_id=101&printer_id=kitchen&restaurant_id=1&token=xxxxx"},
    };
    for (const auto& c : cases) {
        auto u = pc::composeConnectionURL({.serverURL = c.server, .token = c.token, .apiKey = c.apiKey,
                                           .restaurantID = c.restaurant, .branchID = c.branch,
                                           .printerID = c.printer});
        ASSERT_TRUE(u) << c.server << ": " << u.error().text;
        EXPECT_EQ(pc::renderURL(*u), c.sent) << c.server;
        EXPECT_EQ(pc::redactedURL(*u), c.shown) << c.server;
    }
}


std::string withoutStamps(const std::string& text) {
    static const std::regex stamp(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    return std::regex_replace(text, stamp, "$1");
}

TEST(ConnectAndRead, UnparsableURLLogsNothingAndOpensNothing) {
    pc::StopRequest stop;
    pc::Waiter waiter(&stop);
    CapturedLog log;
    pc::Settings settings{.serverURL = ":8085/ws?token=abc", .token = "tok", .printerID = "k", .clientName = "dev"};
    auto status = pc::connectAndRead(settings, waiter, log.logger);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, R"(parse ":8085/ws?token=xxxxx": missing protocol scheme)");
    EXPECT_EQ(log.text(), "");
}

TEST(ConnectAndRead, LogsConnectedAndEveryMessageUntilTheServerCloses) {
    std::string request;
    std::optional<ClientFrame> closeReply;
    std::string afterReply = "unset";
    auto server = std::make_unique<ScriptedServer>([&](int& fd) {
        request = readHTTPHead(fd);
        std::string frames = serverFrame(0x81, "hello") + serverFrame(0x82, std::string("\xff\x00\xfe", 3)) +
                             serverFrame(0x81, "") + serverFrame(0x81, "two\nlines\n") +
                             serverFrame(0x88, closePayload(1000));
        writeAll(fd, upgradeAnswer(request) + frames);
        closeReply = readClientFrame(fd);
        afterReply = readUntilClosed(fd);  // the client closes the transport at once
    });
    pc::StopRequest stop;
    pc::Waiter waiter(&stop);
    CapturedLog log;
    std::string url = "ws://127.0.0.1:" + std::to_string(server->port()) + "/ws";
    auto status = pc::connectAndRead({.serverURL = url, .token = "t0ken", .clientName = "dev"}, waiter, log.logger);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, "websocket: close 1000 (normal)");
    server.reset();  // the script has run to its end
    ASSERT_TRUE(closeReply);
    EXPECT_EQ(closeReply->byte0, 0x88);
    EXPECT_TRUE(closeReply->masked);
    EXPECT_EQ(closeReply->payload, closePayload(1000));
    EXPECT_EQ(afterReply, "");
    EXPECT_EQ(request.substr(0, request.find("\r\n")),
              "GET /ws?branch_id=101&printer_id=kitchen&restaurant_id=1&token=t0ken HTTP/1.1");
    EXPECT_EQ(withoutStamps(log.text()),
              "[dev] connected to " + url +
                  "?branch_id=101&printer_id=kitchen&restaurant_id=1&token=xxxxx\n"
                  "[dev] message: hello\n" +
                  std::string("[dev] message: \xff\x00\xfe\n", 19) +
                  "[dev] message: \n"
                  "[dev] message: two\nlines\n");
}

TEST(ConnectAndRead, StopRequestEndsAWaitingReadWithoutError) {
    std::atomic<bool> released{false};
    ScriptedServer server([&](int& fd) {
        std::string request = readHTTPHead(fd);
        writeAll(fd, upgradeAnswer(request) + serverFrame(0x81, "one"));
        readUntilClosed(fd, 10s);  // silent until the client goes
        released = true;
    });
    pc::StopRequest stop;
    pc::Waiter waiter(&stop);
    CapturedLog log;
    std::thread stopper([&] {
        // Stop only once the message has been logged, while the read waits for the next one.
        for (int i = 0; i < 500 && log.text().empty(); ++i) std::this_thread::sleep_for(10ms);
        stop.request();
    });
    std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws";
    auto status = pc::connectAndRead({.serverURL = url, .printerID = "k", .clientName = "dev"}, waiter, log.logger);
    stopper.join();
    EXPECT_TRUE(status) << status.error().text;
}

// The whole process: SIGTERM while connected logs no "disconnected" line, ends at once with
// the exiting line last and status 0.
TEST(Process, SigtermWhileConnected) {
    ScriptedServer server([&](int& fd) {
        std::string request = readHTTPHead(fd);
        writeAll(fd, upgradeAnswer(request) + serverFrame(0x81, "order 1"));
        readUntilClosed(fd, 20s);
    });
    std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws";
    ChildProcess child({.argv = {PRINTER_CLIENT_BIN, "-server", url, "-name", "dev"}});
    ASSERT_TRUE(child.waitForOutput("message: order 1", 10s)) << child.output();
    child.signal(SIGTERM);
    auto status = child.wait(3s);
    ASSERT_TRUE(status) << child.output();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(withoutStamps(child.output()),
              "[dev] connected to " + url +
                  "?branch_id=101&printer_id=kitchen&restaurant_id=1&token=\n"
                  "[dev] message: order 1\n"
                  "[dev] exiting\n");
}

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
        std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws";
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
                  "[dev] connected to " + url +
                      "?branch_id=101&printer_id=kitchen&restaurant_id=1&token=\n"
                      "[dev] message: first\n"
                      "[dev] exiting\n");
    }
}

// Against the real push server: fragmented messages with pings, then a close with a reason.
TEST(Process, RealPushServer) {
    int port = freeLoopbackPort();
    ChildProcess server({.argv = {"/usr/bin/python3", sourcePath("demo/push_server.py"), "--port",
                                  std::to_string(port), "--interval", "0.05", "--messages", "3",
                                  "--fragment", "--ping", "--close-code", "4000", "--close-reason",
                                  "bye"}});
    ASSERT_TRUE(server.waitForOutput("listening", 20s)) << server.output();
    std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
    ChildProcess child({.argv = {PRINTER_CLIENT_BIN, "-server", url, "-api-key", "k3y"}});
    ASSERT_TRUE(child.waitForOutput("disconnected", 20s)) << child.output();
    child.signal(SIGINT);
    ASSERT_TRUE(child.wait(5s));
    std::string out = withoutStamps(child.output());
    EXPECT_NE(out.find("[client] connected to " + url +
                       "?branch_api_key=xxxxx&branch_id=101&printer_id=kitchen&restaurant_id=1\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("[client] message: {\"table\": 4, \"items\": [{\"dish\": \"margherita\", "
                       "\"qty\": 2}, {\"dish\": \"tiramisu\", \"qty\": 1}], \"order\": 1}\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("\"order\": 3}\n[client] disconnected: websocket: close 4000: bye\n"),
              std::string::npos) << out;
    EXPECT_EQ(out.find("k3y"), std::string::npos);
    EXPECT_TRUE(out.ends_with("[client] exiting\n")) << out;
}

}  // namespace
