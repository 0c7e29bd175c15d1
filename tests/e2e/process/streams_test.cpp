// The process and its standard streams: started with some of them closed, with a log whose
// reader has gone, with too few descriptors, or with a log that is read slowly or turned
// non-blocking, the client still talks WebSocket on its socket only, ends as it should, and
// writes whole entries.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// What the client sent back on a connection, handed from the server script to the test.
struct Replies {
    Event arrived;
    std::vector<std::optional<pctest::ClientFrame>> frames;
};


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
        ChildProcess child({.argv = {PRINTER_CLIENT_BIN, "-server", server.wsURL(), "-name", "closed"},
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

// A terminal read slowly, whose shared description another holder makes non-blocking while
// the client runs: "try again" means wait for room, whatever the client took the log for at
// start, and no entry is cut.
TEST(Streams, TerminalTurnedNonBlockingLosesNothing) {
    constexpr int messages = 60;
    auto payloadOf = [](int i) { return std::to_string(i) + ":" + std::string(8000, static_cast<char>('a' + i % 26)); };
    pctest::Terminal terminal;
    ASSERT_TRUE(terminal.ok());
    Event flagged;
    ScriptedServer server([&](int& fd) {
        std::string head = pctest::readHTTPHead(fd);
        pctest::writeAll(fd, pctest::upgradeAnswer(head));
        if (!flagged.wait(30s)) return;
        for (int i = 0; i < messages; ++i) pctest::writeAll(fd, pctest::serverFrame(0x81, payloadOf(i)));
        pctest::readUntilClosed(fd, 60s);
    });
    ChildProcess child({.argv = {PRINTER_CLIENT_BIN, "-server", server.wsURL(), "-name", "tty"},
                        .stderrFD = terminal.slave});
    std::string text;
    ASSERT_TRUE(pctest::readUntil(terminal.master, text, "[tty] connected to ", 10s));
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
    ASSERT_TRUE(text.ends_with('\n'));
    auto lines = pctest::logLines(text);
    ASSERT_EQ(lines.size(), static_cast<size_t>(messages + 2));
    for (int i = 0; i < messages; ++i)
        EXPECT_EQ(lines[static_cast<size_t>(i) + 1], "[tty] message: " + payloadOf(i)) << "entry " << i << " is not whole";
    EXPECT_EQ(lines.back(), "[tty] exiting");
}

// With too few descriptors for its stop pipe the client says what is missing in one line and
// ends with a status of its own, never with a signal; one more descriptor and it runs, each
// cycle reporting the shortage.
// Native only: the emulator itself needs more descriptors than the client.
TEST(Streams, TooFewDescriptorsSaySoInOneLineNativeOnly) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime needs descriptors of its own (its memory checks use a pipe): under
    // such a limit it reports faults of its own making.
    GTEST_SKIP() << "a descriptor limit this low leaves the sanitizers' runtime none";
#endif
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
        ChildProcess child({.argv = {PRINTER_CLIENT_BIN, "-server", server.wsURL(), "-name", "gone"},
                            .stderrFD = fds[1]});
        ::close(fds[1]);
        std::string text;
        bool connected = pctest::readUntil(fds[0], text, "[gone] connected to ", 10s);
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
    ChildProcess child({.argv = {PRINTER_CLIENT_BIN, "-server", server.wsURL(), "-name", "slow"},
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
    EXPECT_EQ(pctest::unstampedLines(text), std::vector<std::string>{});
    auto lines = pctest::logLines(text);
    ASSERT_EQ(lines.size(), static_cast<size_t>(messages + 2));
    EXPECT_TRUE(lines.front().starts_with("[slow] connected to "));
    for (int i = 0; i < messages; ++i)
        EXPECT_TRUE(lines[static_cast<size_t>(i) + 1] == "[slow] message: " + payloadOf(i))
            << "entry " << i << " is not whole";
    EXPECT_EQ(lines.back(), "[slow] exiting");
}

}  // namespace
