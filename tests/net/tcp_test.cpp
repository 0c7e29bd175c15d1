// The TCP connector and the plain socket transport against loopback peers of the test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <gtest/gtest.h>

#include "base/filedescriptor.hpp"
#include "net/sockettransport.hpp"
#include "net/tcp.hpp"
#include "support/scriptedserver.hpp"
#include "support/socketio.hpp"

namespace {

using namespace std::chrono_literals;
using pc::Deadline;
using pc::ErrorKind;
using pctest::FullBacklog;
using pctest::ScriptedServer;

std::string portText(int port) { return std::to_string(port); }

// Reaches the socket behind a dialled transport for its descriptor; a transport of another type
// records a test failure.
pc::SocketTransport& socketOf(pc::Transport& t) {
    auto* s = dynamic_cast<pc::SocketTransport*>(&t);
    EXPECT_NE(s, nullptr);
    return *s;
}

// Holds each accepted connection open, silent, until released.
struct SilentServer {
    std::promise<void> release;
    // Shared so the handler can hold its own copy; `release` and `released` are declared before
    // `server`, so they exist when the handler is built.
    std::shared_future<void> released = release.get_future().share();
    ScriptedServer server;
    explicit SilentServer(const char* host = "127.0.0.1")
        : server([f = released](int&) { f.wait_for(30s); }, host) {}
    // The destructor's body runs before the members are destroyed, so the promise is set and a
    // handler still waiting is let go before `server` is torn down.
    ~SilentServer() { release.set_value(); }
};

TEST(DialTCP, ConnectErrorsNameTheAddress) {
    struct Case {
        const char* host;
        const char* shown;
    };
    // The host as a HostPort carries it: an IPv6 address without brackets; the text adds them.
    for (const Case& c : {Case{"127.0.0.1", "127.0.0.1"}, Case{"::1", "[::1]"}}) {
        // A free port with no listener, so the connect is refused and the error names the address
        // in its text form.
        int port = pctest::freeLoopbackPort(c.host);
        ASSERT_NE(port, 0);
        auto t = pc::dialTCP({c.host, portText(port)}, Deadline::after(5s), pc::Waiter::plain());
        ASSERT_FALSE(t.has_value()) << c.host;
        EXPECT_EQ(t.error().text, std::string("dial tcp ") + c.shown + ":" + portText(port) +
                                      ": connect: connection refused");
    }
}

TEST(DialTCP, UnknownNameIsALookupError) {
    // A name under .invalid never resolves; the long deadline leaves room for a slow resolver.
    auto t = pc::dialTCP({"no-such-host.invalid", "80"}, Deadline::after(20s), pc::Waiter::plain());
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().text, "dial tcp: lookup no-such-host.invalid: no such host");
}

TEST(DialTCP, BadPortIsRefusedBeforeAnyLookup) {
    // Each port gets the same "unknown port" text, "http" included, though it names a service; no
    // host lookup happens first.
    for (const char* port : {"http", "70000", ""}) {
        auto t = pc::dialTCP({"127.0.0.1", port}, Deadline::after(5s), pc::Waiter::plain());
        ASSERT_FALSE(t.has_value());
        EXPECT_EQ(t.error().text, std::string("dial tcp: lookup tcp/") + port + ": unknown port");
    }
}

TEST(DialTCP, UnansweredConnectTimesOutAtTheDeadline) {
    // A listener whose backlog is full, so further SYNs go unanswered and the connect can only end
    // at the 300 ms deadline.
    FullBacklog backlog("127.0.0.1");
    if (!backlog.full) GTEST_SKIP() << "this network stack answers SYNs beyond the backlog";
    auto t = pc::dialTCP({"127.0.0.1", portText(backlog.port)}, Deadline::after(300ms), pc::Waiter::plain());
    ASSERT_FALSE(t.has_value());
    EXPECT_TRUE(t.error().is(ErrorKind::timeout));
    EXPECT_EQ(t.error().text, "dial tcp 127.0.0.1:" + portText(backlog.port) + ": i/o timeout");
}

TEST(DialTCP, NamesLiteralsAndBothFamiliesConnect) {
    struct Case {
        const char* listenOn;
        const char* dial;
        const char* peer;
    };
    // "localhost" must reach the IPv4 loopback the server listens on here; an IPv6 peer appears
    // bracketed in addresses(), which reads "local->peer".
    for (const Case& c : {Case{"127.0.0.1", "127.0.0.1", "127.0.0.1"},
                          Case{"127.0.0.1", "localhost", "127.0.0.1"},
                          Case{"::1", "::1", "[::1]"}}) {
        ScriptedServer server([](int& fd) { pctest::writeAll(fd, "hello"); }, c.listenOn);
        auto t = pc::dialTCP({c.dial, portText(server.port())}, Deadline::after(5s), pc::Waiter::plain());
        ASSERT_TRUE(t.has_value()) << c.dial << ": " << t.error().text;
        std::string addresses = t->transport->addresses();
        std::string suffix = std::string("->") + c.peer + ":" + portText(server.port());
        EXPECT_TRUE(addresses.starts_with(std::string(c.peer) + ":")) << addresses;
        EXPECT_TRUE(addresses.ends_with(suffix)) << addresses;
        char buf[16];
        std::string got;
        // TCP may hand the five bytes over in several reads, so reading goes on until all have
        // arrived.
        while (got.size() < 5) {
            auto n = t->transport->read(buf);
            ASSERT_TRUE(n.has_value()) << n.error().text;
            got.append(buf, *n);
        }
        EXPECT_EQ(got, "hello");
    }
}

TEST(DialTCP, KeepAliveAndUserTimeoutMatch) {
    SilentServer server;
    auto t = pc::dialTCP({"127.0.0.1", portText(server.server.port())}, Deadline::after(5s), pc::Waiter::plain());
    ASSERT_TRUE(t.has_value()) << t.error().text;
    int fd = socketOf(*t->transport).nativeHandle();
    int on = 0, idle = 0, interval = 0;
    socklen_t len = sizeof(int);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len), 0);
    EXPECT_NE(on, 0);
    EXPECT_EQ(idle, 15);
    EXPECT_EQ(interval, 15);
    // The dialled socket is left non-blocking.
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // Unacknowledged data is given up on in the same time as an idle link.
    int probes = 0;
    unsigned int userTimeout = 0;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, &len), 0);
    // The length is set again for the unsigned option.
    len = sizeof userTimeout;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, &len), 0);
    // With TCP_KEEPCNT at 4, for example, 15 + 15 × 4 = 75 s, so the option must read 75000 ms and
    // keepAliveDetection 75 s.
    EXPECT_EQ(userTimeout, static_cast<unsigned int>(15 + 15 * probes) * 1000);
    // ... and the link above is told the same time with the connection.
    EXPECT_EQ(t->keepAliveDetection, std::chrono::seconds(15 + 15 * probes));
}

TEST(SocketTransport, ReadDeadlineGivesIOTimeout) {
    SilentServer server;
    pc::StopRequest stop;
    // The waiter is tied to `stop`, so a request can cut a wait on this connection.
    pc::Waiter waiter(&stop);
    auto t = pc::dialTCP({"127.0.0.1", portText(server.server.port())}, Deadline::after(5s), waiter);
    ASSERT_TRUE(t.has_value()) << t.error().text;
    // 200 ms against a server that never writes, so the read ends in the timeout.
    t->transport->setReadDeadline(Deadline::after(200ms));
    char buf[8];
    auto n = t->transport->read(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().is(ErrorKind::timeout));
    EXPECT_EQ(n.error().text, "read tcp " + t->transport->addresses() + ": i/o timeout");
    // A cleared deadline lets the next read wait again: here it is cut by the stop.
    t->transport->setReadDeadline(Deadline::none());
    // The stop is requested before the read begins, and the read still ends as stopped rather than
    // waiting.
    stop.request();
    n = t->transport->read(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().is(ErrorKind::stopped)) << n.error().text;
}

TEST(SocketTransport, ArrivedBytesWinOverTheWakeUp) {
    // The server writes, then keeps the connection open by reading until the client closes.
    ScriptedServer server([](int& fd) {
        pctest::writeAll(fd, "data");
        pctest::readUntilClosed(fd);
    });
    pc::StopRequest stop;
    pc::Waiter waiter(&stop);
    auto t = pc::dialTCP({"127.0.0.1", portText(server.port())}, Deadline::after(5s), waiter);
    ASSERT_TRUE(t.has_value()) << t.error().text;
    // Wait for the bytes without consuming them, then request the stop too.
    pollfd p{socketOf(*t->transport).nativeHandle(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    // Both the data and the stop are now pending; the read must return the data.
    stop.request();
    char buf[8];
    auto n = t->transport->read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().text;
    EXPECT_EQ(std::string(buf, *n), "data");
}

TEST(SocketTransport, PeerEndingTheStream) {
    struct Case {
        const char* name;
        bool reset;
        ErrorKind kind;
        // Builds the expected text from the transport's address text, which is known only after
        // dialling.
        std::string (*text)(const std::string& addresses);
    };
    const Case cases[] = {
        {"fin", false, ErrorKind::endOfStream, [](const std::string&) { return std::string("EOF"); }},
        {"reset", true, ErrorKind::other,
         [](const std::string& a) { return "read tcp " + a + ": read: connection reset by peer"; }},
    };
    for (const Case& c : cases) {
        // The reset waits for the dial to finish (or fail): a reset that overtakes it fails the
        // connect.
        std::promise<void> dialled;
        std::shared_future<void> dialDone = dialled.get_future().share();
        ScriptedServer server([&c, dialDone](int& fd) {
            // Without a reset the handler returns at once and the connection closes normally; with
            // one it waits up to 10 s for the dial and resets only if that was signalled in time.
            if (c.reset && dialDone.wait_for(10s) == std::future_status::ready) pctest::closeWithReset(fd);
        });
        auto t = pc::dialTCP({"127.0.0.1", portText(server.port())}, Deadline::after(5s), pc::Waiter::plain());
        ASSERT_TRUE(t.has_value()) << t.error().text;
        t->transport->setReadDeadline(Deadline::after(5s));
        // Signalled only after the dial and the read deadline are in place, so the reset arrives
        // during the read.
        dialled.set_value();
        char buf[8];
        auto n = t->transport->read(buf);
        ASSERT_FALSE(n.has_value()) << c.name;
        EXPECT_TRUE(n.error().is(c.kind)) << c.name << ": " << n.error().text;
        EXPECT_EQ(n.error().text, c.text(t->transport->addresses())) << c.name;
    }
}

TEST(SocketTransport, WritingToAGonePeerIsBrokenPipeNotASignal) {
    // With SIGPIPE at its default, a write that raised it would end the test process; the test
    // passes only if the write reports broken pipe instead.
    ASSERT_NE(signal(SIGPIPE, SIG_DFL), SIG_ERR);
    ScriptedServer server([](int&) {});  // closes at once
    auto t = pc::dialTCP({"127.0.0.1", portText(server.port())}, Deadline::after(5s), pc::Waiter::plain());
    ASSERT_TRUE(t.has_value()) << t.error().text;
    t->transport->setDeadline(Deadline::after(5s));
    char buf[8];
    // The end of stream shows that the server has closed before any write is tried.
    auto n = t->transport->read(buf);
    ASSERT_FALSE(n.has_value());
    ASSERT_TRUE(n.error().is(ErrorKind::endOfStream));
    // The first write draws the peer's reset; a later one meets the closed pipe.
    pc::Status status;
    // Up to 50 writes of 1 KiB, stopping at the first failure.
    for (int i = 0; i < 50 && status; ++i) status = t->transport->write(std::string(1024, 'x'));
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().text, "write tcp " + t->transport->addresses() + ": write: broken pipe");
}

TEST(SocketTransport, WriteDeadlineGivesIOTimeout) {
    SilentServer server;  // never reads, so the buffers fill up
    auto t = pc::dialTCP({"127.0.0.1", portText(server.server.port())}, Deadline::after(5s), pc::Waiter::plain());
    ASSERT_TRUE(t.has_value()) << t.error().text;
    t->transport->setWriteDeadline(Deadline::after(300ms));
    pc::Status status;
    std::string chunk(1 << 20, 'x');
    // Up to 256 chunks of 1 MiB, far more than the socket buffers hold, so a write must block and
    // meet the 300 ms deadline.
    for (int i = 0; i < 256 && status; ++i) status = t->transport->write(chunk);
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(status.error().is(ErrorKind::timeout));
    EXPECT_EQ(status.error().text, "write tcp " + t->transport->addresses() + ": i/o timeout");
}

TEST(SocketTransport, CloseIsIdempotentAndLaterCallsFail) {
    SilentServer server;
    auto t = pc::dialTCP({"127.0.0.1", portText(server.server.port())}, Deadline::after(5s), pc::Waiter::plain());
    ASSERT_TRUE(t.has_value()) << t.error().text;
    std::string addresses = t->transport->addresses();
    // A second close must be harmless; afterwards the descriptor reads -1 while addresses() still
    // gives the text taken before.
    t->transport->close();
    t->transport->close();
    EXPECT_EQ(socketOf(*t->transport).nativeHandle(), -1);
    EXPECT_EQ(t->transport->addresses(), addresses);
    char buf[4];
    EXPECT_FALSE(t->transport->read(buf).has_value());
    EXPECT_FALSE(t->transport->write("x").has_value());
}

}  // namespace
