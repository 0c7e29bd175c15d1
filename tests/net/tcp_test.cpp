// The TCP connector and the plain socket transport against real loopback peers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <gtest/gtest.h>

#include "base/filedescriptor.hpp"
#include "net/sockettransport.hpp"
#include "net/tcp.hpp"
#include "support/process.hpp"
#include "support/scriptedserver.hpp"
#include "support/socketio.hpp"
#include "support/tlsfixture.hpp"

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
    explicit FullBacklog(const char* ip = "127.0.0.1", int wantedPort = 0) {
        sockaddr_storage ss{};
        socklen_t len;
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        if (inet_pton(AF_INET, ip, &in->sin_addr) == 1) {
            in->sin_family = AF_INET;
            in->sin_port = htons(static_cast<uint16_t>(wantedPort));
            len = sizeof *in;
        } else {
            inet_pton(AF_INET6, ip, &in6->sin6_addr);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(static_cast<uint16_t>(wantedPort));
            len = sizeof *in6;
        }
        listener.reset(socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int one = 1;
        if (ss.ss_family == AF_INET6) setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (bind(listener.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
            listen(listener.get(), 0) != 0)
            return;
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&ss), &len);
        port = ntohs(ss.ss_family == AF_INET ? in->sin_port : in6->sin6_port);
        // Queue connections until one no longer completes at once.
        for (int i = 0; i < 16 && !full; ++i) {
            pc::FileDescriptor c(socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            if (connect(c.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno == EINPROGRESS) {
                pollfd p{c.get(), POLLIN | POLLOUT, 0};
                if (poll(&p, 1, 200) == 0) full = true;
            }
            queued.push_back(std::move(c));
        }
    }
};

// Names that resolve to chosen loopback addresses come from a hosts file read by nss_wrapper,
// which only takes effect in a fresh process: this executable started again with
// PC_TCP_CHILD set dials PC_TCP_HOST:PC_TCP_PORT and prints one RESULT line.
const bool childRan = [] {
    if (!std::getenv("PC_TCP_CHILD")) return false;
    auto t = pc::dialTCP({std::getenv("PC_TCP_HOST"), std::getenv("PC_TCP_PORT")},
                         Deadline::after(std::chrono::milliseconds(std::atoi(std::getenv("PC_TCP_DEADLINE_MS")))));
    std::string result = t ? "OK " + (*t)->addresses().substr((*t)->addresses().find("->") + 2)
                           : t.error().text;
    std::fprintf(stderr, "RESULT: %s\n", result.c_str());
    std::fflush(stderr);
    _exit(0);
}();

constexpr const char* nssWrapper = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so";

std::string dialInChild(const std::string& hostsFile, const std::string& host, int port, int deadlineMs) {
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return "no self";
    pctest::ChildProcess child({
        .argv = {std::string(self, static_cast<size_t>(len))},
        .setEnv = {"PC_TCP_CHILD=1", "PC_TCP_HOST=" + host, "PC_TCP_PORT=" + portText(port),
                   "PC_TCP_DEADLINE_MS=" + std::to_string(deadlineMs), std::string("LD_PRELOAD=") + nssWrapper,
                   "NSS_WRAPPER_HOSTS=" + hostsFile, "ASAN_OPTIONS=verify_asan_link_order=0"},
    });
    auto status = child.wait(30s);
    std::string out = child.output();
    auto at = out.find("RESULT: ");
    if (status != 0 || at == std::string::npos) return "child failed: " + out;
    return out.substr(at + 8, out.find('\n', at) - at - 8);
}

TEST(DialTCP, ConnectErrorsNameTheAddress) {
    struct Case {
        const char* host;
        const char* shown;
    };
    // The host as a HostPort carries it: an IPv6 address without brackets; the text adds them.
    for (const Case& c : {Case{"127.0.0.1", "127.0.0.1"}, Case{"::1", "[::1]"}}) {
        int port = pctest::freeLoopbackPort(c.host);
        ASSERT_NE(port, 0);
        auto t = pc::dialTCP({c.host, portText(port)}, Deadline::after(5s));
        ASSERT_FALSE(t.has_value()) << c.host;
        EXPECT_EQ(t.error().text, std::string("dial tcp ") + c.shown + ":" + portText(port) +
                                      ": connect: connection refused");
    }
}

TEST(DialTCP, UnknownNameIsALookupError) {
    auto t = pc::dialTCP({"no-such-host.invalid", "80"}, Deadline::after(20s));
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().text, "dial tcp: lookup no-such-host.invalid: no such host");
}

TEST(DialTCP, BadPortIsRefusedBeforeAnyLookup) {
    for (const char* port : {"http", "70000", ""}) {
        auto t = pc::dialTCP({"127.0.0.1", port}, Deadline::after(5s));
        ASSERT_FALSE(t.has_value());
        EXPECT_EQ(t.error().text, std::string("dial tcp: lookup tcp/") + port + ": unknown port");
    }
}

TEST(DialTCP, UnansweredConnectTimesOutAtTheDeadline) {
    FullBacklog backlog("127.0.0.1");
    if (!backlog.full) GTEST_SKIP() << "this network stack answers SYNs beyond the backlog";
    auto t = pc::dialTCP({"127.0.0.1", portText(backlog.port)}, Deadline::after(300ms));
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
        auto t = pc::dialTCP({c.dial, portText(server.port())}, Deadline::after(5s));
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

// Several addresses for one name: the other family races after a head start, addresses of
// one family go one after another, and the first error is the one reported.
TEST(DialTCP, SeveralAddressesForOneName) {
    if (access(nssWrapper, R_OK) != 0) GTEST_SKIP() << "nss_wrapper is not installed";
    pctest::TempDir dir;
    std::string hostsFile = dir.file("hosts");

    struct Case {
        const char* what;
        const char* hosts;      // hosts file; every address gets the same port
        const char* hanging;    // address whose SYNs go unanswered, or null
        const char* serving;    // address that accepts, or null
        int deadlineMs;
        std::string expected;   // with PORT for the port
    };
    const Case cases[] = {
        {"first family hangs, the other wins after its head start",
         "::1 dual.test\n127.0.0.1 dual.test\n", "::1", "127.0.0.1", 10000, "OK 127.0.0.1:PORT"},
        {"same with the families the other way round",
         "127.0.0.1 dual.test\n::1 dual.test\n", "127.0.0.1", "::1", 10000, "OK [::1]:PORT"},
        {"a hanging address gets a share of the time, then the next one is tried",
         "127.0.0.2 seq.test\n127.0.0.1 seq.test\n", "127.0.0.2", "127.0.0.1", 3000, "OK 127.0.0.1:PORT"},
        {"all refused: the first error is reported",
         "127.0.0.2 refused.test\n127.0.0.3 refused.test\n::1 refused.test\n", nullptr, nullptr, 5000,
         "dial tcp 127.0.0.2:PORT: connect: connection refused"},
    };
    for (const Case& c : cases) {
        std::ofstream(hostsFile) << c.hosts;
        std::unique_ptr<ScriptedServer> server;
        std::unique_ptr<FullBacklog> backlog;
        int port = 0;
        if (c.serving) {
            server = std::make_unique<ScriptedServer>([](int&) {}, c.serving);
            port = server->port();
        }
        if (c.hanging) {
            backlog = std::make_unique<FullBacklog>(c.hanging, port);
            if (!backlog->full) GTEST_SKIP() << "this network stack answers SYNs beyond the backlog";
            port = backlog->port;
        }
        if (port == 0) port = pctest::freeLoopbackPort();
        std::string host = std::string(c.hosts).substr(std::string(c.hosts).find(' ') + 1);
        host = host.substr(0, host.find('\n'));
        std::string expected = c.expected;
        expected.replace(expected.find("PORT"), 4, portText(port));
        EXPECT_EQ(dialInChild(hostsFile, host, port, c.deadlineMs), expected) << c.what;
    }
}

TEST(DialTCP, KeepAliveAndUserTimeoutMatch) {
    SilentServer server;
    auto t = pc::dialTCP({"127.0.0.1", portText(server.server.port())}, Deadline::after(5s));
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
    // Unacknowledged data is given up on in the same time as an idle link.
    int probes = 0;
    unsigned int userTimeout = 0;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, &len), 0);
    len = sizeof userTimeout;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, &len), 0);
    EXPECT_EQ(userTimeout, static_cast<unsigned int>(15 + 15 * probes) * 1000);
}

TEST(SocketTransport, ReadDeadlineGivesIOTimeout) {
    SilentServer server;
    pc::StopRequest stop;
    pc::Waiter waiter(&stop);
    auto t = pc::dialTCP({"127.0.0.1", portText(server.server.port())}, Deadline::after(5s));
    ASSERT_TRUE(t.has_value()) << t.error().text;
    (*t)->setReadDeadline(Deadline::after(200ms));
    char buf[8];
    auto n = (*t)->read(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().is(ErrorKind::timeout));
    EXPECT_EQ(n.error().text, "read tcp " + (*t)->addresses() + ": i/o timeout");
    // A cleared deadline lets the next read wait again: here it is cut by the stop.
    (*t)->setReadDeadline(Deadline::none());
    stop.request();
    (*t)->setWaiter(waiter);
    n = (*t)->read(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().is(ErrorKind::stopped)) << n.error().text;
}

TEST(SocketTransport, ArrivedBytesWinOverTheWakeUp) {
    ScriptedServer server([](int& fd) {
        pctest::writeAll(fd, "data");
        pctest::readUntilClosed(fd);
    });
    pc::StopRequest stop;
    pc::Waiter waiter(&stop);
    auto t = pc::dialTCP({"127.0.0.1", portText(server.port())}, Deadline::after(5s), waiter);
    ASSERT_TRUE(t.has_value()) << t.error().text;
    // Wait for the bytes without consuming them, then request the stop too.
    pollfd p{socketOf(**t).nativeHandle(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    stop.request();
    char buf[8];
    auto n = (*t)->read(buf);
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
        // The reset waits for the dial to finish (or fail): a reset that overtakes it fails the
        // connect.
        std::promise<void> dialled;
        std::shared_future<void> dialDone = dialled.get_future().share();
        ScriptedServer server([&c, dialDone](int& fd) {
            if (c.reset && dialDone.wait_for(10s) == std::future_status::ready) pctest::closeWithReset(fd);
        });
        auto t = pc::dialTCP({"127.0.0.1", portText(server.port())}, Deadline::after(5s));
        ASSERT_TRUE(t.has_value()) << t.error().text;
        (*t)->setReadDeadline(Deadline::after(5s));
        dialled.set_value();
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
    auto t = pc::dialTCP({"127.0.0.1", portText(server.port())}, Deadline::after(5s));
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
    auto t = pc::dialTCP({"127.0.0.1", portText(server.server.port())}, Deadline::after(5s));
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
    auto t = pc::dialTCP({"127.0.0.1", portText(server.server.port())}, Deadline::after(5s));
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
