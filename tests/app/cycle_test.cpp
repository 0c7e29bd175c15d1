// The connection cycle in the process: the connection URL, the log lines of a run against a
// scripted server, and the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/cycle.hpp"
#include "support/capturedlog.hpp"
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
        std::string logged;
        readUntil(log.fds[0], logged, "[dev] message: one\n", 5s);
        stop.request();
    });
    std::string url = server.wsURL();
    auto status = pc::connectAndRead({.serverURL = url, .printerID = "k", .clientName = "dev"}, waiter, log.logger);
    stopper.join();
    EXPECT_TRUE(status) << status.error().text;
}

}  // namespace
