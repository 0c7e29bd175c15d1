// The TCP connector and the plain socket transport against real loopback peers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <gtest/gtest.h>

#include "sockettransport.hpp"
#include "support/process.hpp"
#include "tcp.hpp"

namespace {

using namespace std::chrono_literals;
using pc::Deadline;
using pc::ErrorKind;
using pctest::ScriptedServer;

std::string portText(int port) { return std::to_string(port); }

pc::SocketTransport& socketOf(pc::Transport& t) {
    auto* s = dynamic_cast<pc::SocketTransport*>(&t);
    EXPECT_NE(s, nullptr);
    return *s;
}

// Holds each accepted connection open, silent, until released.
struct SilentServer {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ScriptedServer server;
    explicit SilentServer(const char* host = "127.0.0.1")
        : server([f = released](int&) { f.wait_for(30s); }, host) {}
    ~SilentServer() { release.set_value(); }
};

// A listening socket that never accepts, its queue filled so that further SYNs go unanswered.
struct FullBacklog {
    pc::FileDescriptor listener;
    std::vector<pc::FileDescriptor> queued;
    int port = 0;
    bool full = false;
    explicit FullBacklog(int family = AF_INET) {
        listener.reset(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&ss);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *in;
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            int one = 1;
            setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            len = sizeof *in6;
        }
        if (bind(listener.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
            listen(listener.get(), 0) != 0)
            return;
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&ss), &len);
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
        // Queue connections until one no longer completes at once.
        for (int i = 0; i < 16 && !full; ++i) {
            pc::FileDescriptor c(socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            if (connect(c.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno == EINPROGRESS) {
                pollfd p{c.get(), POLLOUT, 0};
                if (poll(&p, 1, 200) == 0) full = true;
            }
            queued.push_back(std::move(c));
        }
    }
};

TEST(DialTCP, ConnectErrorsNameTheAddress) {
    struct Case {
        const char* host;
        const char* shown;
    };
    for (const Case& c : {Case{"127.0.0.1", "127.0.0.1"}, Case{"::1", "[::1]"}, Case{"[::1]", "[::1]"}}) {
        int port = pctest::freeLoopbackPort(c.host[0] == '[' ? "::1" : c.host);
        ASSERT_NE(port, 0);
        auto t = pc::dialTCP(c.host, portText(port), Deadline::after(5s));
        ASSERT_FALSE(t.has_value()) << c.host;
        EXPECT_EQ(t.error().text, std::string("dial tcp ") + c.shown + ":" + portText(port) +
                                      ": connect: connection refused");
    }
}

TEST(DialTCP, UnknownNameIsALookupError) {
    auto t = pc::dialTCP("no-such-host.invalid", "80", Deadline::after(20s));
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().text, "dial tcp: lookup no-such-host.invalid: no such host");
}

TEST(DialTCP, BadPortIsRefusedBeforeAnyLookup) {
    for (const char* port : {"http", "70000", ""}) {
        auto t = pc::dialTCP("127.0.0.1", port, Deadline::after(5s));
        ASSERT_FALSE(t.has_value());
        EXPECT_EQ(t.error().text, std::string("dial tcp: lookup tcp/") + port + ": unknown port");
    }
}

TEST(DialTCP, UnansweredConnectTimesOutAtTheDeadline) {
    FullBacklog backlog;
    if (!backlog.full) GTEST_SKIP() << "this network stack answers SYNs beyond the backlog";
    auto t = pc::dialTCP("127.0.0.1", portText(backlog.port), Deadline::after(300ms));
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
    for (const Case& c : {Case{"127.0.0.1", "127.0.0.1", "127.0.0.1"},
                          Case{"127.0.0.1", "localhost", "127.0.0.1"},
                          Case{"::1", "::1", "[::1]"}}) {
        ScriptedServer server([](int& fd) { pctest::writeAll(fd, "hello"); }, c.listenOn);
        auto t = pc::dialTCP(c.dial, portText(server.port()), Deadline::after(5s));
        ASSERT_TRUE(t.has_value()) << c.dial << ": " << t.error().text;
        std::string addresses = (*t)->addresses();
        std::string suffix = std::string("->") + c.peer + ":" + portText(server.port());
        EXPECT_TRUE(addresses.starts_with(std::string(c.peer) + ":")) << addresses;
        EXPECT_TRUE(addresses.ends_with(suffix)) << addresses;
        char buf[16];
        std::string got;
        while (got.size() < 5) {
            auto n = (*t)->read(buf);
            ASSERT_TRUE(n.has_value()) << n.error().text;
            got.append(buf, *n);
        }
        EXPECT_EQ(got, "hello");
    }
}

TEST(DialTCP, KeepAliveIsOnWithFifteenSeconds) {
    SilentServer server;
    auto t = pc::dialTCP("127.0.0.1", portText(server.server.port()), Deadline::after(5s));
    ASSERT_TRUE(t.has_value()) << t.error().text;
    int fd = socketOf(**t).nativeHandle();
    int on = 0, idle = 0, interval = 0;
    socklen_t len = sizeof(int);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len), 0);
    EXPECT_NE(on, 0);
    EXPECT_EQ(idle, 15);
    EXPECT_EQ(interval, 15);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
}

TEST(SocketTransport, ReadDeadlineGivesIOTimeout) {
    SilentServer server;
    auto t = pc::dialTCP("127.0.0.1", portText(server.server.port()), Deadline::after(5s));
    ASSERT_TRUE(t.has_value()) << t.error().text;
    (*t)->setReadDeadline(Deadline::after(200ms));
    char buf[8];
    auto n = (*t)->read(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().is(ErrorKind::timeout));
    EXPECT_EQ(n.error().text, "read tcp " + (*t)->addresses() + ": i/o timeout");
    // A cleared deadline lets the next read wait again: here it is cut by the wake-up.
    (*t)->setReadDeadline(Deadline::none());
    int pipeFDs[2];
    ASSERT_EQ(pipe2(pipeFDs, O_CLOEXEC), 0);
    pc::FileDescriptor readEnd(pipeFDs[0]), writeEnd(pipeFDs[1]);
    ASSERT_EQ(write(writeEnd.get(), "x", 1), 1);
    n = (*t)->read(buf, readEnd.get());
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().is(ErrorKind::stopped)) << n.error().text;
}

TEST(SocketTransport, ArrivedBytesWinOverTheWakeUp) {
    ScriptedServer server([](int& fd) {
        pctest::writeAll(fd, "data");
        pctest::readUntilClosed(fd);
    });
    auto t = pc::dialTCP("127.0.0.1", portText(server.port()), Deadline::after(5s));
    ASSERT_TRUE(t.has_value()) << t.error().text;
    // Wait for the bytes without consuming them, then raise the wake-up too.
    pollfd p{socketOf(**t).nativeHandle(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    int pipeFDs[2];
    ASSERT_EQ(pipe2(pipeFDs, O_CLOEXEC), 0);
    pc::FileDescriptor readEnd(pipeFDs[0]), writeEnd(pipeFDs[1]);
    ASSERT_EQ(write(writeEnd.get(), "x", 1), 1);
    char buf[8];
    auto n = (*t)->read(buf, readEnd.get());
    ASSERT_TRUE(n.has_value()) << n.error().text;
    EXPECT_EQ(std::string(buf, *n), "data");
}

TEST(SocketTransport, PeerEndingTheStream) {
    struct Case {
        const char* name;
        bool reset;
        ErrorKind kind;
        std::string (*text)(const std::string& addresses);
    };
    const Case cases[] = {
        {"fin", false, ErrorKind::endOfStream, [](const std::string&) { return std::string("EOF"); }},
        {"reset", true, ErrorKind::other,
         [](const std::string& a) { return "read tcp " + a + ": read: connection reset by peer"; }},
    };
    for (const Case& c : cases) {
        ScriptedServer server([&c](int& fd) {
            if (c.reset) pctest::closeWithReset(fd);
        });
        auto t = pc::dialTCP("127.0.0.1", portText(server.port()), Deadline::after(5s));
        ASSERT_TRUE(t.has_value()) << t.error().text;
        (*t)->setReadDeadline(Deadline::after(5s));
        char buf[8];
        auto n = (*t)->read(buf);
        ASSERT_FALSE(n.has_value()) << c.name;
        EXPECT_TRUE(n.error().is(c.kind)) << c.name << ": " << n.error().text;
        EXPECT_EQ(n.error().text, c.text((*t)->addresses())) << c.name;
    }
}

TEST(SocketTransport, WritingToAGonePeerIsBrokenPipeNotASignal) {
    ASSERT_NE(signal(SIGPIPE, SIG_DFL), SIG_ERR);
    ScriptedServer server([](int&) {});  // closes at once
    auto t = pc::dialTCP("127.0.0.1", portText(server.port()), Deadline::after(5s));
    ASSERT_TRUE(t.has_value()) << t.error().text;
    (*t)->setDeadline(Deadline::after(5s));
    char buf[8];
    auto n = (*t)->read(buf);
    ASSERT_FALSE(n.has_value());
    ASSERT_TRUE(n.error().is(ErrorKind::endOfStream));
    // The first write draws the peer's reset; a later one meets the closed pipe.
    pc::Status status;
    for (int i = 0; i < 50 && status; ++i) status = (*t)->write(std::string(1024, 'x'));
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().text, "write tcp " + (*t)->addresses() + ": write: broken pipe");
}

TEST(SocketTransport, WriteDeadlineGivesIOTimeout) {
    SilentServer server;  // never reads, so the buffers fill up
    auto t = pc::dialTCP("127.0.0.1", portText(server.server.port()), Deadline::after(5s));
    ASSERT_TRUE(t.has_value()) << t.error().text;
    (*t)->setWriteDeadline(Deadline::after(300ms));
    pc::Status status;
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 256 && status; ++i) status = (*t)->write(chunk);
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(status.error().is(ErrorKind::timeout));
    EXPECT_EQ(status.error().text, "write tcp " + (*t)->addresses() + ": i/o timeout");
}

TEST(SocketTransport, CloseIsIdempotentAndLaterCallsFail) {
    SilentServer server;
    auto t = pc::dialTCP("127.0.0.1", portText(server.server.port()), Deadline::after(5s));
    ASSERT_TRUE(t.has_value()) << t.error().text;
    std::string addresses = (*t)->addresses();
    (*t)->close();
    (*t)->close();
    EXPECT_EQ(socketOf(**t).nativeHandle(), -1);
    EXPECT_EQ((*t)->addresses(), addresses);
    char buf[4];
    EXPECT_FALSE((*t)->read(buf).has_value());
    EXPECT_FALSE((*t)->write("x").has_value());
}

}  // namespace
