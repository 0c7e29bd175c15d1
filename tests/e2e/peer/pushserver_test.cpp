// The demo push server as a peer of the tests: a slow client (an emulated one, a loaded
// machine) must not make it fail the link.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/process.hpp"
#include "support/scriptedserver.hpp"
#include "support/socketio.hpp"
#include "support/wsbytes.hpp"

namespace {

using namespace std::chrono_literals;
using pctest::ChildProcess;

int connectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// With --ping the server pings before every order. A client that has not answered the
// previous ping yet must still get every order and the normal close.
TEST(PushServer, PongsNotYetSentDoNotEndTheLink) {
    int port = pctest::freeLoopbackPort();
    ASSERT_NE(port, 0);
    ChildProcess server({.argv = {"/usr/bin/python3", pctest::sourcePath("demo/push_server.py"), "--port",
                                  std::to_string(port), "--interval", "0.01", "--messages", "3", "--ping"}});
    ASSERT_TRUE(server.waitForOutput("listening", 20s)) << server.output();

    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(pctest::writeAll(fd,
                                 "GET /ws?printer_id=p&token=t HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                 "Sec-WebSocket-Version: 13\r\n\r\n"));
    std::string head = pctest::readHTTPHead(fd);
    ASSERT_EQ(head.substr(0, 12), "HTTP/1.1 101") << head;

    // Never a pong: every ping stays unanswered.
    int pings = 0, orders = 0;
    std::string closePayload = "<none>";
    while (auto f = pctest::readClientFrame(fd)) {
        if (f->byte0 == 0x89) ++pings;
        if (f->byte0 == 0x81) ++orders;
        if (f->byte0 == 0x88) {
            closePayload = f->payload;
            break;
        }
    }
    close(fd);
    EXPECT_EQ(pings, 3);
    EXPECT_EQ(orders, 3);
    EXPECT_EQ(closePayload, pctest::bytes({0x03, 0xe8})) << "close 1000\n" << server.output();
}

}  // namespace
