// The logger: the stamp, one line feed per entry, and its queue: a log that takes nothing never
// holds its caller, entries come out whole and in order once it takes them again, and a full
// queue holds the caller until there is room.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/log.hpp"
#include "base/timetext.hpp"
#include "base/wait.hpp"
#include "support/capturedlog.hpp"
#include "support/event.hpp"

namespace {

using namespace std::chrono_literals;
using pc::Deadline;

// A pipe that holds one page; the logger writes its write end.
struct SmallPipe {
    int fds[2] = {-1, -1};
    SmallPipe() {
        if (pipe2(fds, O_CLOEXEC) == 0) fcntl(fds[1], F_SETPIPE_SZ, 4096);
    }
    ~SmallPipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // Reads until `bytes` have come.
    std::string read(size_t bytes) {
        std::string text;
        char buf[65536];
        while (text.size() < bytes) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) break;
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        return text;
    }
};

// The bytes of an entry, in the order they go out.
std::string bytesOf(const pc::EntryPieces& entry) {
    std::string out;
    for (const iovec& p : entry.pieces()) out.append(static_cast<const char*>(p.iov_base), p.iov_len);
    return out;
}

std::string payloadOf(int i) { return std::to_string(i) + ":" + std::string(1500, static_cast<char>('a' + i % 26)); }

TEST(EntryPieces, OneEntryOneLine) {
    const std::string stamp = "2026/12/14 09:30:01 ";
    const std::string big(5000, 'b');
    struct Case {
        const char* name;
        std::string_view lead;
        std::initializer_list<std::string_view> parts;
        bool openLine;
        std::string bytes;
        size_t pieces;
    };
    const Case cases[] = {
        {"a line feed closes the entry", "", {"[a] ", "exiting"}, false, stamp + "[a] exiting\n", 1},
        {"none when the message ends with one", "", {"[a] message: ", "x\ny\n"}, false, stamp + "[a] message: x\ny\n", 1},
        {"empty parts are skipped", "", {"[a] message: ", ""}, false, stamp + "[a] message: \n", 1},
        {"after a cut entry, a line of its own", "", {"[a] exiting"}, true, "\n" + stamp + "[a] exiting\n", 1},
        {"a long one stays gathered", "", {"[a] message: ", big}, false, stamp + "[a] message: " + big + "\n", 4},
        {"the priority before the stamp", "<4>", {"[a] disconnected: x"}, false, "<4>" + stamp + "[a] disconnected: x\n", 1},
        {"a cut line is closed before the priority", "<6>", {"[a] exiting"}, true, "\n<6>" + stamp + "[a] exiting\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pc::EntryPieces entry(c.lead, stamp, c.parts, c.openLine);
        EXPECT_EQ(bytesOf(entry), c.bytes);
        EXPECT_EQ(entry.size(), c.bytes.size());
        EXPECT_EQ(entry.pieces().size(), c.pieces);
    }
}

TEST(Logger, EntriesTheLogCannotTakeWaitWholeAndInOrder) {
    SmallPipe pipe;
    pc::Waiter waiter;
    pc::Logger logger(pipe.fds[1], waiter);
    waiter.add(logger);
    constexpr int count = 20;  // 30 KB into a 4 KiB pipe nobody reads: no call may wait
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        logger.log(pc::Priority::info, {"[q] message: ", payloadOf(i)});
        total += pctest::stampSize + 13 + payloadOf(i).size() + 1;
    }
    EXPECT_GT(logger.queued(), 0u);

    // Whatever the thread of control waits for next, the queue is written meanwhile.
    std::string text;
    std::thread reader([&] { text = pipe.read(total); });
    for (int i = 0; i < 500 && logger.queued() > 0; ++i)
        waiter.wait(std::span<pollfd>(), Deadline::after(20ms), pc::OnStop::keepWaiting());
    reader.join();
    EXPECT_EQ(logger.queued(), 0u);
    auto lines = pctest::logLines(text);
    ASSERT_EQ(lines.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(lines[static_cast<size_t>(i)], "[q] message: " + payloadOf(i)) << i;
}

// Told by the waiter that a wait is under way, it lets the reader go.
struct WaitSeen : pc::Chore {
    pctest::Event& seen;
    explicit WaitSeen(pctest::Event& e) : seen(e) {}
    pc::ChoreWait wants() const override { return {-1, 0, Deadline::after(5ms)}; }
    void run(short) override { seen.set(); }
};

TEST(Logger, FullQueueHoldsTheCallerUntilTheLogTakesEnough) {
    SmallPipe pipe;
    pc::Waiter waiter;
    pc::Logger logger(pipe.fds[1], waiter, {.queueLimit = 8192});
    waiter.add(logger);
    pctest::Event waiting;
    WaitSeen seen(waiting);
    waiter.add(seen);

    size_t total = 0;
    int i = 0;
    // Fills the pipe, then the queue, up to its limit.
    for (; logger.queued() + 1600 <= 8192; ++i) {
        logger.log(pc::Priority::info, {"[q] message: ", payloadOf(i)});
        total += pctest::stampSize + 13 + payloadOf(i).size() + 1;
    }
    EXPECT_FALSE(waiting.wait(0ms)) << "nothing waited while the queue had room";
    // A chore's entry that finds no room is dropped: a chore never waits.
    logger.log(pc::Priority::info, {"[q] from a chore: ", payloadOf(i)}, pc::Logger::WhenFull::drop);
    EXPECT_FALSE(waiting.wait(0ms)) << "a chore's entry waited for room";
    std::string text;
    std::thread reader([&] {
        if (waiting.wait(10s)) text = pipe.read(total + pctest::stampSize + 13 + payloadOf(i).size() + 1);
    });
    // No room for this one: the call waits until the reader has made some.
    logger.log(pc::Priority::info, {"[q] message: ", payloadOf(i)});
    EXPECT_TRUE(waiting.wait(0ms)) << "the entry did not wait for room";
    logger.flush();
    reader.join();
    auto lines = pctest::logLines(text);
    ASSERT_EQ(lines.size(), static_cast<size_t>(i + 1));
    for (int k = 0; k <= i; ++k) EXPECT_EQ(lines[static_cast<size_t>(k)], "[q] message: " + payloadOf(k)) << k;
}

// An entry the queue could never hold: what the log takes at once goes out, the rest is
// dropped without waiting for room that cannot come, and the next entry closes its line.
TEST(Logger, EntryLargerThanTheWholeQueue) {
    SmallPipe pipe;
    pc::Waiter waiter;
    pc::Logger logger(pipe.fds[1], waiter, {.queueLimit = 1024});
    waiter.add(logger);
    const std::string big(8000, 'b');
    logger.log(pc::Priority::info, {"[q] message: ", big});
    EXPECT_EQ(logger.queued(), 0u);
    std::string text = pipe.read(4096);
    ASSERT_EQ(text.size(), 4096u);
    logger.log(pc::Priority::info, {"[q] after"});
    text += pipe.read(1 + pctest::stampSize + 10);
    const std::string cut = "[q] message: " + big.substr(0, 4096 - pctest::stampSize - 13);
    EXPECT_EQ(pctest::logLines(text), (std::vector<std::string>{cut, "[q] after"}));
}

TEST(Logger, StampIsLocalTimeZeroFilled) {
    setenv("TZ", "UTC", 1);
    tzset();
    char out[20];
    pc::formatStamp(0, out);
    EXPECT_EQ(std::string(out, 20), "1970/01/01 00:00:00 ");
    pc::formatStamp(1781234567, out);  // 2026-06-12 03:22:47 UTC
    EXPECT_EQ(std::string(out, 20), "2026/06/12 03:22:47 ");
    setenv("TZ", "Asia/Kolkata", 1);  // +05:30
    tzset();
    pc::formatStamp(1781234567, out);
    EXPECT_EQ(std::string(out, 20), "2026/06/12 08:52:47 ");
    unsetenv("TZ");
    tzset();
}

TEST(Logger, OneLineFeedUnlessTheMessageEndsWithOne) {
    pctest::CapturedLog log;
    log.logger.log(pc::Priority::info, {"[a] message: ", "x\ny\n"});
    log.logger.log(pc::Priority::info, {"[a] message: ", ""});
    log.logger.log(pc::Priority::info, {"[a] exiting"});
    std::string text = log.text();
    static const std::regex shape(
        R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[a\] message: x\ny\n)"
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[a\] message: \n)"
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[a\] exiting\n$)");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

// JOURNAL_STREAM names the journal's stream by device and inode; anything else, or another
// file, is not it.
TEST(JournalStream, TheDescriptorNamedByDeviceAndInode) {
    SmallPipe pipe;
    struct stat st {};
    ASSERT_EQ(fstat(pipe.fds[1], &st), 0);
    const std::string device = std::to_string(st.st_dev), inode = std::to_string(st.st_ino);
    struct Case {
        std::string value;
        bool journal;
    };
    const std::vector<Case> cases = {
        {device + ":" + inode, true},
        {device + ":" + std::to_string(st.st_ino + 1), false},
        {std::to_string(st.st_dev + 1) + ":" + inode, false},
        {device + ":" + inode + ":1", false},
        {device + ":" + inode + " ", false},
        {device + inode, false},
        {":" + inode, false},
        {device + ":", false},
        {"-" + device + ":" + inode, false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(pc::isJournalStream(pipe.fds[1], c.value.c_str()), c.journal) << c.value;
    EXPECT_FALSE(pc::isJournalStream(pipe.fds[1], nullptr));
    EXPECT_FALSE(pc::isJournalStream(-1, (device + ":" + inode).c_str()));
}

// An entry made through a line is byte for byte what log() makes of the same head and tail,
// whichever way it goes out: through the line's buffer, or gathered (a long one).
TEST(Logger, ALineWritesWhatLogWrites) {
    const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    // An empty message's payload may be a view with no data at all.
    const std::string wide(5000, 'b');
    const std::vector<std::string_view> tails = {std::string_view(), "hello", "x\ny\n", wide, "again"};
    for (bool priorities : {false, true}) {
        SCOPED_TRACE(priorities ? "with priorities" : "without");
        SmallPipe viaLog, viaLine;
        for (SmallPipe* p : {&viaLog, &viaLine}) fcntl(p->fds[1], F_SETPIPE_SZ, 1 << 20);
        pc::Logger plain(viaLog.fds[1], pc::Waiter::plain(), {.priorityPrefix = priorities});
        pc::Logger lined(viaLine.fds[1], pc::Waiter::plain(), {.priorityPrefix = priorities});
        pc::LogLine line = lined.line(pc::Priority::info, "[l] message: ");
        size_t total = 0;
        for (std::string_view tail : tails) {
            plain.log(pc::Priority::info, {"[l] message: ", tail});
            lined.log(line, tail);
            total += (priorities ? 3 : 0) + pctest::stampSize + 13 + tail.size() + (tail.ends_with('\n') ? 0 : 1);
        }
        std::string expected = std::regex_replace(viaLog.read(total), stamp, "STAMP ");
        std::string got = std::regex_replace(viaLine.read(total), stamp, "STAMP ");
        EXPECT_EQ(got, expected);
        // The journal's priority leads each entry; without it, nothing does.
        EXPECT_EQ(got.starts_with("<6>STAMP [l] message: \n"), priorities) << got.substr(0, 40);
        EXPECT_EQ(std::count(got.begin(), got.end(), '<'), priorities ? 5 : 0);
    }
}

}  // namespace
