// The process and its standard streams: started with some of them closed, with a log that
// nobody reads, or with a log that is read slowly, the client still talks WebSocket on its
// socket only, answers pings, ends on a stop in bounded time, and writes whole entries.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/log.hpp"
#include "base/stop.hpp"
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

// What the client sent back on a connection, handed from the server script to the test.
struct Replies {
    Event arrived;
    std::vector<std::optional<pctest::ClientFrame>> frames;
};

std::string serverFor(const ScriptedServer& server) {
    return "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws";
}

// Started with fd 2 closed together with fd 0 or fd 1, or with all three closed, the client's
// own descriptors (the stop's wake-up pipe, the server socket) must not take their numbers:
// the log would land in the stop pipe (every read "stopped", a reconnect storm) or, unframed,
// in the WebSocket connection.
TEST(Streams, ClosedStandardStreamsAreHeldByDevNull) {
    const std::vector<std::vector<int>> cases = {{1, 2}, {0, 2}, {0, 1, 2}};
    for (const auto& closed : cases) {
        SCOPED_TRACE(::testing::PrintToString(closed));
        Replies replies;
        ScriptedServer server([&](int& fd) {
            std::string head = pctest::readHTTPHead(fd);
            pctest::writeAll(fd, pctest::upgradeAnswer(head));
            if (replies.arrived.wait(0ms)) return;
            // Pings right after the upgrade: their pongs must be the first things on the wire,
            // and the link must stay up for the second.
            for (const char* payload : {"probe", "again"}) {
                pctest::writeAll(fd, pctest::serverFrame(0x89, payload));
                replies.frames.push_back(pctest::readClientFrame(fd));
            }
            replies.arrived.set();
            pctest::readUntilClosed(fd, 10s);
        });
        ChildProcess child({.argv = {PRINTER_CLIENT_BIN, "-server", serverFor(server), "-name", "closed"},
                            .closedStreams = closed});
        ASSERT_TRUE(replies.arrived.wait(10s));
        ASSERT_EQ(replies.frames.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            const auto& frame = replies.frames[i];
            if (!frame) {
                ADD_FAILURE() << "no reply to ping " << i;
                continue;
            }
            EXPECT_EQ(frame->byte0, 0x8A);
            EXPECT_TRUE(frame->masked);
            EXPECT_EQ(frame->payload, i == 0 ? "probe" : "again");
        }
        child.signal(SIGTERM);
        auto status = child.wait(8s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0);
        EXPECT_EQ(server.connections(), 1);
    }
}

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
TEST(Streams, StuckLogNeitherHoldsOffTheStopNorThePongs) {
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
    const bool canSwitchUser = geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv;
        if (c.kind == Kind::pipeOfAnotherUser) {
            if (!canSwitchUser) {
                std::printf("skipped: %s (needs root and setpriv)\n", c.name);
                continue;
            }
            argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        }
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
        argv.insert(argv.end(), {PRINTER_CLIENT_BIN, "-server", serverFor(server), "-name", "stuck"});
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

// Reads a descriptor slowly on its own thread and keeps what arrived; closes it at the end.
class SlowReader {
public:
    explicit SlowReader(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~SlowReader() {
        done_ = true;
        thread_.join();
        ::close(fd_);
    }
    // Waits until the text holds `needle` `count` times.
    bool waitFor(const std::string& needle, int count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            int found = 0;
            for (size_t at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + 1))
                ++found;
            return found >= count;
        });
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    void run() {
        char buf[4096];
        while (!done_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            {
                std::lock_guard lock(mutex_);
                text_.append(buf, static_cast<size_t>(n));
            }
            changed_.notify_all();
            // A reader that keeps up, but only just: the writer sees a full pipe again and again.
            std::this_thread::sleep_for(1ms);
        }
    }
    int fd_;
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    std::thread thread_;
};

// A pseudo-terminal in raw mode (no line feed turned into CR LF): the slave is what the client
// writes to, the master what a terminal emulator would read.
struct Terminal {
    int master = -1;
    int slave = -1;
    Terminal() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        const char* name = ptsname(master);
        slave = name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        termios raw{};
        if (slave >= 0 && tcgetattr(slave, &raw) == 0) {
            cfmakeraw(&raw);
            tcsetattr(slave, TCSANOW, &raw);
        }
    }
    ~Terminal() {
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }
    bool ok() const { return master >= 0 && slave >= 0; }
};

// Reads everything `fd` holds until `needle` has arrived, the text so far included.
bool drainUntil(int fd, std::string& text, const std::string& needle, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    while (text.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        text.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// A log nobody reads (a hung journal, a pipe or a terminal left alone) while the server pushes
// message after message and pings in between: the link goes on being read and every ping is
// answered at once, the entries wait; once the log is read again, every message is in it,
// once, in order, each entry whole.
TEST(Streams, StuckLogNeverHoldsTheLink) {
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
    const bool canSwitchUser = geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv;
        if (c.kind == Kind::pipeOfAnotherUser) {
            if (!canSwitchUser) {
                std::printf("skipped: %s (needs root and setpriv)\n", c.name);
                continue;
            }
            argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        }
        Terminal terminal;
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
        argv.insert(argv.end(), {PRINTER_CLIENT_BIN, "-server", serverFor(server), "-name", "stuck"});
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
        ASSERT_TRUE(drainUntil(fds[0], text, last, 30s));
        child.signal(SIGTERM);
        ASSERT_TRUE(drainUntil(fds[0], text, "[stuck] exiting\n", 10s));
        EXPECT_EQ(child.wait(10s), std::optional<int>(0));
        std::vector<std::string> lines;
        for (size_t begin = 0; begin < text.size();) {
            size_t end = text.find('\n', begin);
            lines.push_back(text.substr(begin + 20, end - begin - 20));
            begin = end + 1;
        }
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

// A terminal read slowly, whose shared description another holder makes non-blocking while
// the client runs: "try again" means wait for room, whatever the client took the log for at
// start, and no entry is cut.
TEST(Streams, TerminalTurnedNonBlockingLosesNothing) {
    constexpr int messages = 60;
    auto payloadOf = [](int i) { return std::to_string(i) + ":" + std::string(8000, static_cast<char>('a' + i % 26)); };
    Terminal terminal;
    ASSERT_TRUE(terminal.ok());
    Event flagged;
    ScriptedServer server([&](int& fd) {
        std::string head = pctest::readHTTPHead(fd);
        pctest::writeAll(fd, pctest::upgradeAnswer(head));
        if (!flagged.wait(30s)) return;
        for (int i = 0; i < messages; ++i) pctest::writeAll(fd, pctest::serverFrame(0x81, payloadOf(i)));
        pctest::readUntilClosed(fd, 60s);
    });
    ChildProcess child({.argv = {PRINTER_CLIENT_BIN, "-server", serverFor(server), "-name", "tty"},
                        .stderrFD = terminal.slave});
    std::string text;
    ASSERT_TRUE(drainUntil(terminal.master, text, "[tty] connected to ", 10s));
    // The description the client's standard error shares with this test's copy.
    ASSERT_EQ(fcntl(terminal.slave, F_SETFL, fcntl(terminal.slave, F_GETFL) | O_NONBLOCK), 0);
    flagged.set();
    const int masterFD = dup(terminal.master);
    ASSERT_GE(masterFD, 0);
    SlowReader reader(masterFD);
    ASSERT_TRUE(reader.waitFor("[tty] message: " + std::to_string(messages - 1) + ":", 1, 60s));
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(10s), std::optional<int>(0));
    ASSERT_TRUE(reader.waitFor("[tty] exiting\n", 1, 5s));
    text += reader.text();
    std::vector<std::string> lines;
    for (size_t begin = 0; begin < text.size();) {
        size_t end = text.find('\n', begin);
        ASSERT_NE(end, std::string::npos);
        lines.push_back(text.substr(begin + 20, end - begin - 20));
        begin = end + 1;
    }
    ASSERT_EQ(lines.size(), static_cast<size_t>(messages + 2));
    for (int i = 0; i < messages; ++i)
        EXPECT_EQ(lines[static_cast<size_t>(i) + 1], "[tty] message: " + payloadOf(i)) << "entry " << i << " is not whole";
    EXPECT_EQ(lines.back(), "[tty] exiting");
}

// With too few descriptors for its stop pipe the client says what is missing in one line and
// ends with a status of its own, never with a signal; one more descriptor and it runs, each
// cycle reporting the shortage.
TEST(Streams, TooFewDescriptorsSaySoInOneLine) {
    ChildProcess tooFew({.argv = {PRINTER_CLIENT_BIN, "-server", "ws://127.0.0.1:9/ws", "-name", "few"},
                         .fileLimit = 4});
    EXPECT_EQ(tooFew.wait(10s), std::optional<int>(1));
    std::string output = tooFew.output();
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    EXPECT_NE(output.find("[few] cannot start: the stop request needs a pipe: pipe2: too many open files\n"),
              std::string::npos)
        << output;

    ChildProcess enough({.argv = {PRINTER_CLIENT_BIN, "-server", "ws://127.0.0.1:9/ws", "-name", "few"},
                         .fileLimit = 5});
    ASSERT_TRUE(enough.waitForOutput("[few] disconnected: ", 10s)) << enough.output();
    EXPECT_NE(enough.output().find("too many open files"), std::string::npos) << enough.output();
    enough.signal(SIGTERM);
    EXPECT_EQ(enough.wait(10s), std::optional<int>(0));
}

// Reads from `fd` until `needle` has arrived or the time is up.
bool readUntil(int fd, const std::string& needle, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    std::string text;
    char buf[4096];
    while (text.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        text.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// However the log is written, a standard error whose reader has gone still raises SIGPIPE.
TEST(Streams, LogWhoseReaderHasGoneRaisesSIGPIPE) {
    for (bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        int fds[2];
        if (socket)
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        else
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        Event readerGone;
        ScriptedServer server([&](int& fd) {
            std::string head = pctest::readHTTPHead(fd);
            pctest::writeAll(fd, pctest::upgradeAnswer(head));
            if (readerGone.wait(10s)) pctest::writeAll(fd, pctest::serverFrame(0x81, "hello"));
            pctest::readUntilClosed(fd, 10s);
        });
        ChildProcess child({.argv = {PRINTER_CLIENT_BIN, "-server", serverFor(server), "-name", "gone"},
                            .stderrFD = fds[1]});
        ::close(fds[1]);
        bool connected = readUntil(fds[0], "[gone] connected to ", 10s);
        ::close(fds[0]);
        readerGone.set();
        ASSERT_TRUE(connected);
        EXPECT_EQ(child.wait(10s), std::optional<int>(-SIGPIPE));
    }
}

// A standard error that is non-blocking (set so by whoever started the client) and read
// slowly: every entry arrives whole, on its own line.
TEST(Streams, SlowNonBlockingLogGetsEveryEntryWhole) {
    constexpr int messages = 30;
    auto payloadOf = [](int i) {
        return std::to_string(i) + ":" + std::string(100000, static_cast<char>('a' + i % 26));
    };
    ScriptedServer server([&](int& fd) {
        std::string head = pctest::readHTTPHead(fd);
        pctest::writeAll(fd, pctest::upgradeAnswer(head));
        for (int i = 0; i < messages; ++i) pctest::writeAll(fd, pctest::serverFrame(0x81, payloadOf(i)));
        pctest::readUntilClosed(fd, 60s);
    });
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
    ChildProcess child({.argv = {PRINTER_CLIENT_BIN, "-server", serverFor(server), "-name", "slow"},
                        .stderrFD = fds[1]});
    ::close(fds[1]);
    SlowReader reader(fds[0]);
    ASSERT_TRUE(reader.waitFor("[slow] message: " + std::to_string(messages - 1) + ":", 1, 60s));
    child.signal(SIGTERM);
    auto status = child.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    ASSERT_TRUE(reader.waitFor("[slow] exiting\n", 1, 5s));

    std::string text = reader.text();
    ASSERT_TRUE(text.ends_with('\n'));
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> lines;
    for (size_t begin = 0; begin < text.size();) {
        size_t end = text.find('\n', begin);
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    ASSERT_EQ(lines.size(), static_cast<size_t>(messages + 2));
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_search(line.substr(0, 20), stamp));
    EXPECT_TRUE(lines.front().substr(20).starts_with("[slow] connected to "));
    for (int i = 0; i < messages; ++i)
        EXPECT_TRUE(lines[static_cast<size_t>(i) + 1].substr(20) == "[slow] message: " + payloadOf(i))
            << "entry " << i << " is not whole";
    EXPECT_EQ(lines.back().substr(20), "[slow] exiting");
}

}  // namespace
