// The process with a log nobody reads, for seconds: a stop still ends it in bounded time, and
// the link goes on being read and its pings answered; once the log is read again, every entry
// comes, in order and whole. What it keeps resident meanwhile is bounded by the log's queue.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/log.hpp"
#include "net/bufferedreader.hpp"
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

// The command words before the client's own in `argv`: none, or, `asNobody`, setpriv to run it
// as nobody, so that it cannot reopen a descriptor of root's (its pipe through /proc). False, the
// case skipped with a note, where that cannot be done.
bool launcher(bool asNobody, const char* caseName, std::vector<std::string>& argv) {
    if (!asNobody) return true;
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
        std::printf("skipped: %s (needs root and setpriv)\n", caseName);
        return false;
    }
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    return true;
}

// What the client sent back on a connection, handed from the server script to the test.
struct Replies {
    Event arrived;
    std::vector<std::optional<pctest::ClientFrame>> frames;
};


// Bytes waiting to be read on `fd` (a pipe or a socket).
int pending(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Waits until at least `bytes` wait unread on `fd`.
bool waitPending(int fd, int bytes, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (pending(fd) < bytes) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A standard error nobody reads (a hung log pipeline, as a pipe or as a stream socket like
// the journal's) and a message far larger than it can take: the client is stuck writing the
// entry. A stop must still end it in bounded time, and a ping must still be answered.
// Native only: it starts the client through setpriv, a build-machine program whose exec of a
// target program the kernel refuses.
TEST(Streams, StuckLogNeitherHoldsOffTheStopNorThePongsNativeOnly) {
    // A pipe of another user (the client run as nobody under root's pipeline) cannot be
    // opened again through /proc: the client must make do with the blocking one it has.
    enum class Kind { pipe, socket, pipeOfAnotherUser };
    enum class Then { stop, ping };
    struct Case {
        const char* name;
        Kind kind;
        Then then;
    };
    const Case cases[] = {
        {"pipe, stop", Kind::pipe, Then::stop},
        {"socket, stop", Kind::socket, Then::stop},
        {"pipe, ping", Kind::pipe, Then::ping},
        {"socket, ping", Kind::socket, Then::ping},
        {"pipe of another user, stop", Kind::pipeOfAnotherUser, Then::stop},
        {"pipe of another user, ping", Kind::pipeOfAnotherUser, Then::ping},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv;
        if (!launcher(c.kind == Kind::pipeOfAnotherUser, c.name, argv)) continue;
        int fds[2];
        if (c.kind != Kind::socket) {
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        } else {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        }
        Event pingNow;
        Replies reply;
        ScriptedServer server([&](int& fd) {
            std::string head = pctest::readHTTPHead(fd);
            pctest::writeAll(fd, pctest::upgradeAnswer(head));
            pctest::writeAll(fd, pctest::serverFrame(0x81, std::string(1 << 20, 'm')));
            if (pingNow.wait(30s)) {
                pctest::writeAll(fd, pctest::serverFrame(0x89, "still there?"));
                reply.frames.push_back(pctest::readClientFrame(fd, 30s));
                reply.arrived.set();
            }
            pctest::readUntilClosed(fd, 30s);
        });
        argv.insert(argv.end(), {PRINTER_CLIENT_BIN, "-server", server.wsURL(), "-name", "stuck"});
        ChildProcess child({.argv = argv, .stderrFD = fds[1]});
        // The log has taken what it can of the message's entry and holds the rest off.
        ASSERT_TRUE(waitPending(fds[0], 32 * 1024, 15s));
        if (c.then == Then::ping) {
            pingNow.set();
            ASSERT_TRUE(reply.arrived.wait(40s));
            ASSERT_TRUE(reply.frames.at(0));
            EXPECT_EQ(reply.frames[0]->byte0, 0x8A);
            EXPECT_EQ(reply.frames[0]->payload, "still there?");
        }
        auto stopAt = std::chrono::steady_clock::now();
        child.signal(SIGTERM);
        auto status = child.wait(10s);
        ASSERT_TRUE(status) << "still running 10 s after SIGTERM";
        EXPECT_EQ(*status, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 7s);
        // The description is shared with whoever started the client: it stays blocking.
        EXPECT_EQ(fcntl(fds[1], F_GETFL) & O_NONBLOCK, 0);
        pingNow.set();
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

// A log nobody reads (a hung journal, a pipe or a terminal left alone) while the server pushes
// message after message and pings in between: the link goes on being read and every ping is
// answered at once, the entries wait; once the log is read again, every message is in it,
// once, in order, each entry whole.
// Native only: it starts the client through setpriv, a build-machine program whose exec of a
// target program the kernel refuses.
TEST(Streams, StuckLogNeverHoldsTheLinkNativeOnly) {
    enum class Kind { pipe, socket, terminal, pipeOfAnotherUser };
    struct Case {
        const char* name;
        Kind kind;
    };
    const Case cases[] = {
        {"pipe", Kind::pipe},
        {"socket", Kind::socket},
        {"terminal", Kind::terminal},
        {"pipe of another user", Kind::pipeOfAnotherUser},
    };
    constexpr int rounds = 12;
    constexpr int messagesPerRound = 20;  // 40 KiB a round: the log is full after two
    auto payloadOf = [](int i) { return std::to_string(i) + ":" + std::string(2048, static_cast<char>('a' + i % 26)); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv;
        if (!launcher(c.kind == Kind::pipeOfAnotherUser, c.name, argv)) continue;
        pctest::Terminal terminal;
        int fds[2] = {-1, -1};  // read end, write end
        if (c.kind == Kind::terminal) {
            ASSERT_TRUE(terminal.ok());
            fds[0] = terminal.master;
            fds[1] = terminal.slave;
        } else if (c.kind == Kind::socket) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        } else {
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        }
        std::vector<std::chrono::milliseconds> pongTimes;
        std::vector<bool> pongsRight;
        Event pushed;
        ScriptedServer server([&](int& fd) {
            std::string head = pctest::readHTTPHead(fd);
            pctest::writeAll(fd, pctest::upgradeAnswer(head));
            int next = 0;
            for (int round = 0; round < rounds; ++round) {
                for (int i = 0; i < messagesPerRound; ++i) pctest::writeAll(fd, pctest::serverFrame(0x81, payloadOf(next++)));
                std::string payload = "round " + std::to_string(round);
                auto sent = std::chrono::steady_clock::now();
                pctest::writeAll(fd, pctest::serverFrame(0x89, payload));
                auto pong = pctest::readClientFrame(fd, 30s);
                pongTimes.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent));
                pongsRight.push_back(pong && pong->byte0 == 0x8A && pong->payload == payload);
                if (!pong) break;
            }
            pushed.set();
            pctest::readUntilClosed(fd, 60s);
        });
        argv.insert(argv.end(), {PRINTER_CLIENT_BIN, "-server", server.wsURL(), "-name", "stuck"});
        ChildProcess child({.argv = argv, .stderrFD = fds[1]});
        ASSERT_TRUE(pushed.wait(120s));
        ASSERT_EQ(pongTimes.size(), static_cast<size_t>(rounds));
        std::printf("%s: slowest pong %lld ms\n", c.name,
                    static_cast<long long>(std::ranges::max(pongTimes).count()));
        for (int round = 0; round < rounds; ++round) {
            EXPECT_TRUE(pongsRight[round]) << "round " << round;
            // Far below the seconds an entry used to hold the link for: nothing waits for the log.
            EXPECT_LT(pongTimes[round], 2s) << "round " << round;
        }
        // The log is read again: everything comes, once, in order, whole.
        std::string text;
        const std::string last = "[stuck] message: " + payloadOf(rounds * messagesPerRound - 1) + "\n";
        ASSERT_TRUE(pctest::readUntil(fds[0], text, last, 30s));
        child.signal(SIGTERM);
        ASSERT_TRUE(pctest::readUntil(fds[0], text, "[stuck] exiting\n", 10s));
        EXPECT_EQ(child.wait(10s), std::optional<int>(0));
        auto lines = pctest::logLines(text);
        ASSERT_EQ(lines.size(), static_cast<size_t>(rounds * messagesPerRound + 2));
        EXPECT_TRUE(lines.front().starts_with("[stuck] connected to "));
        for (int i = 0; i < rounds * messagesPerRound; ++i)
            ASSERT_EQ(lines[static_cast<size_t>(i) + 1], "[stuck] message: " + payloadOf(i)) << "entry " << i;
        EXPECT_EQ(lines.back(), "[stuck] exiting");
        if (c.kind != Kind::terminal) {
            ::close(fds[0]);
            ::close(fds[1]);
        }
    }
}

constexpr size_t MiB = 1024 * 1024;

using pctest::sanitized;

// Resident size of a running process, in bytes; 0 when it cannot be read.
size_t residentSize(pid_t pid) { return pctest::statusBytes(pid, "VmRSS"); }

// Waits until the client has read and then stopped reading (`pushed`, the bytes the server
// got rid of, stays the same for a second) and its resident size has stopped growing; returns
// that size, or 0 at the time-out.
size_t settledResidentSize(pid_t pid, const std::atomic<size_t>& pushed, std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    size_t lastRSS = residentSize(pid), lastPushed = pushed.load();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        // The kernel tells no one when a process's resident size changes: look again shortly.
        std::this_thread::sleep_for(100ms);
        size_t rss = residentSize(pid), now = pushed.load();
        if (rss > lastRSS + 64 * 1024 || now != lastPushed) {
            lastRSS = std::max(rss, lastRSS);
            lastPushed = now;
            since = std::chrono::steady_clock::now();
        } else if (now > 0 && std::chrono::steady_clock::now() - since >= 1s) {
            return std::max(rss, lastRSS);
        }
    }
    return 0;
}

// A server script: after the handshake and `go`, `frame` again and again until the client is
// gone (its socket then fails the write), counted in `pushed` as it goes, so that the test sees
// the client stop reading in the middle of a large message too.
ScriptedServer::Script pushWithoutPause(const std::string& frame, Event& go, std::atomic<size_t>& pushed) {
    std::string batch = frame;
    while (batch.size() < 256 * 1024) batch += frame;
    return [batch = std::move(batch), &go, &pushed](int& fd) {
        std::string head = pctest::readHTTPHead(fd);
        pctest::writeAll(fd, pctest::upgradeAnswer(head));
        if (!go.wait(30s)) return;
        for (;;) {
            for (std::string_view rest = batch; !rest.empty();) {
                std::string_view piece = rest.substr(0, 64 * 1024);
                if (!pctest::writeAll(fd, piece)) return;
                pushed += piece.size();
                rest.remove_prefix(piece.size());
            }
        }
    };
}

// A log nobody reads and a server pushing messages of one size without pause: the queue fills
// to its bound, then the client holds the link. Resident then: the process's base, the queue's
// bound and, for large messages, the one message the link has read, whatever the size of the
// entries; and a stop still ends the process within its bound. Natively only: under an emulator
// the resident size is the emulator's, whose translated code grows with every path the client
// takes.
TEST(Streams, StuckLogCostsNoMoreThanTheQueueBoundNativeOnly) {
    struct Case {
        const char* name;
        size_t payload;  // the entry: 34 bytes more ("YYYY/MM/DD HH:MM:SS [m] message: " and "\n")
    };
    const Case cases[] = {
        {"34-byte entries", 0},
        {"50-byte entries", 16},
        {"1 KB entries", 1000},
        {"64 MiB messages", pc::messageLimit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        Event go;
        std::atomic<size_t> pushed{0};
        ScriptedServer server(pushWithoutPause(pctest::serverFrame(0x81, std::string(c.payload, 'p')), go, pushed));
        ChildProcess child({.argv = {PRINTER_CLIENT_BIN, "-server", server.wsURL(), "-name", "m"},
                            .stderrFD = fds[1]});
        ::close(fds[1]);
        std::string text;
        ASSERT_TRUE(pctest::readUntil(fds[0], text, "[m] connected to ", 10s));
        const size_t base = residentSize(child.pid());
        go.set();  // from here on nobody reads the log
        const size_t rss = settledResidentSize(child.pid(), pushed, 60s);
        ASSERT_GT(rss, 0u) << "the resident size did not settle";
        // The link's share: its read buffer, touched only once the server streams, and the one
        // message it read last, in a buffer grown 64 KiB at a time.
        const size_t link = pc::BufferedReader::defaultCapacity + std::max<size_t>(c.payload, 64 * 1024);
        const size_t bound = base + pc::logQueueLimit + link;
        std::printf("%s: base %zu KiB, settled %zu KiB (%+lld KiB against the bound)\n", c.name, base / 1024,
                    rss / 1024, (static_cast<long long>(rss) - static_cast<long long>(bound)) / 1024);
        if (!sanitized) {
            EXPECT_LE(rss, bound);
        }

        auto stopAt = std::chrono::steady_clock::now();
        child.signal(SIGTERM);
        auto status = child.wait(10s);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopAt);
        std::printf("%s: ended %lld ms after SIGTERM\n", c.name, static_cast<long long>(took.count()));
        ASSERT_TRUE(status) << "still running 10 s after SIGTERM";
        EXPECT_EQ(*status, 0);
        EXPECT_LT(took, 5500ms);
        ::close(fds[0]);
    }
}

}  // namespace
