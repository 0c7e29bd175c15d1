// The decision of the acknowledgement watch: when a read's wait must look at the socket, and when
// bytes written have waited too long for the peer. Each case is a script of writes and TCP_INFO
// readings at given times, with what the watch must answer after each step.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/filedescriptor.hpp"
#include "net/ackwatch.hpp"
#include "net/socketoptions.hpp"
#include "support/scriptedserver.hpp"

namespace {

using namespace std::chrono_literals;
using pc::AckReading;
using pc::AckWatch;

// Marks a step after which the watch must have no wake-up set; deadAt steps also carry it, but
// their wake-up is never checked.
constexpr int never = -1;

// One scripted event: at `at` ms, a write, a look that gets `reading`, or a look whose reading
// failed; `dead` and `wakeAt` are what the watch must answer right after it.
struct Step {
    int at;  // ms since the script's start
    enum { write, look, lookFails } what;
    AckReading reading{};
    bool dead = false;      // for looks: the verdict
    int wakeAt = never;     // afterwards: when the wait must next look, ms
};

Step write(int at, int wakeAt) { return {at, Step::write, {}, false, wakeAt}; }
// The reading's fields are, in order, the acknowledged byte count and whether written bytes are
// still outstanding.
Step look(int at, uint64_t acked, bool outstanding, int wakeAt, bool dead = false) {
    return {at, Step::look, {acked, outstanding}, dead, wakeAt};
}
Step lookFails(int at, int wakeAt) { return {at, Step::lookFails, {}, false, wakeAt}; }
// A look that finds the counter unchanged with bytes still outstanding and must be judged dead;
// once dead the script stops, so no wake-up is given.
Step deadAt(int at, uint64_t acked) { return {at, Step::look, {acked, true}, true, never}; }

// `limit` is the user timeout handed to the watch; 0s stands for none, as the last script shows.
struct Script {
    const char* name;
    std::chrono::milliseconds limit;
    std::vector<Step> steps;
};

TEST(AckWatch, LooksOnlyWhileWrittenBytesWaitAndGivesUpAtTheLimit) {
    // Traced numbers: in the acknowledgement script the counter moves from 500 to 700 at 2000 ms,
    // so the 3 s count starts again there and ends at 5000 ms, not 3000; with a 2500 ms limit the
    // look after 2000 is set for 2500, the limit, not the next whole second; a late look at 7000
    // ms is past 0 + 3000 and is dead at once; a write at 1500 leaves the wake-up at 2000 and the
    // end at 3000.
    const Script scripts[] = {
        {"a live link: acknowledged by the first look, then no more looks",
         30s, {write(0, 1000), look(1000, 500, false, never), write(4000, 5000), look(5000, 520, false, never)}},
        {"nothing acknowledged: dead at the limit, counted from the write",
         3s, {write(0, 1000), look(1000, 500, true, 2000), look(2000, 500, true, 3000), deadAt(3000, 500)}},
        {"a look comes at the limit even off the interval",
         2500ms, {write(0, 1000), look(1000, 500, true, 2000), look(2000, 500, true, 2500), deadAt(2500, 500)}},
        {"a late look past the limit says dead at once",
         3s, {write(0, 1000), look(1000, 500, true, 2000), deadAt(7000, 500)}},
        {"an acknowledgement restarts the count; bytes still outstanding keep the looks going",
         3s, {write(0, 1000), look(1000, 500, true, 2000), look(2000, 700, true, 3000),
              look(3000, 700, true, 4000), look(4000, 700, true, 5000), deadAt(5000, 700)}},
        {"a later write leaves the count of the older bytes running",
         3s, {write(0, 1000), look(1000, 500, true, 2000), write(1500, 2000), look(2000, 500, true, 3000),
              deadAt(3000, 500)}},
        {"after all was acknowledged, a new write starts a new count from the last look's counter",
         3s, {write(0, 1000), look(1000, 500, false, never), write(10000, 11000),
              look(11000, 500, true, 12000), look(12000, 500, true, 13000), deadAt(13000, 500)}},
        {"... and some of the new bytes acknowledged by the first look is progress",
         3s, {write(0, 1000), look(1000, 500, false, never), write(10000, 11000),
              look(11000, 520, true, 12000), look(13000, 520, true, 14000), deadAt(14000, 520)}},
        {"the socket tells nothing: no more looks until the next write",
         3s, {write(0, 1000), lookFails(1000, never), write(5000, 6000), deadAt(8000, 500)}},
        {"no user timeout: never looks",
         0s, {write(0, never), look(1000, 500, true, never)}},
    };
    // A fixed instant an hour past the clock's epoch; each step's time is added to it, so the test
    // reads no real clock and compares wake-ups as offsets from it.
    const auto start = AckWatch::Clock::time_point() + 1h;
    for (const Script& script : scripts) {
        // A fresh watch for each script, so no count or counter carries from one script into the
        // next.
        AckWatch watch(script.limit);
        for (const Step& step : script.steps) {
            auto now = start + std::chrono::milliseconds(step.at);
            bool dead = false;
            // Only looks give a verdict; after a write `dead` stays false, which every write step
            // also expects.
            if (step.what == Step::write) watch.wrote(now);
            if (step.what == Step::look) dead = watch.dead(step.reading, now);
            if (step.what == Step::lookFails) dead = watch.dead(std::nullopt, now);
            std::string where = std::string(script.name) + ", at " + std::to_string(step.at) + " ms";
            EXPECT_EQ(dead, step.dead) << where;
            // After a dead verdict the rest of the script is skipped and its wake-up is not
            // checked.
            if (dead) break;
            pc::Deadline wake = watch.wakeAt();
            // A mismatch here ends the whole test, skipping the remaining scripts, so when() is
            // read only from a deadline that is set.
            ASSERT_EQ(wake.isSet(), step.wakeAt != never) << where;
            if (wake.isSet()) {
                EXPECT_EQ(wake.when() - start, std::chrono::milliseconds(step.wakeAt)) << where;
            }
        }
    }
}

// Receives until `count` bytes have arrived or recv reports end of stream or an error, including
// the receive timeout set below; returns how many arrived, possibly fewer than asked.
size_t readAll(int fd, size_t count) {
    std::vector<char> sink(count);
    size_t got = 0;
    while (got < count) {
        ssize_t n = recv(fd, sink.data() + got, count - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

// The readings are the kernel's own counters: bytes written count as outstanding until the peer
// has acknowledged them, sent or not; then the acknowledged count has moved by as many.
// Native only: the emulator does not pass TCP_INFO through.
TEST(AckWatch, ReadsTheKernelsCountersNativeOnly) {
    pc::FileDescriptor listener = pctest::listenOnLoopback();
    ASSERT_TRUE(listener);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(pctest::localPort(listener.get())));
    pc::FileDescriptor client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    pc::FileDescriptor server(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(server);
    // Caps each recv on the server side at five seconds, so readAll returns rather than hanging if
    // the bytes never come.
    timeval patience{5, 0};
    setsockopt(server.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);

    // With no TCP_USER_TIMEOUT set, userTimeout reports 0 ms, the same 0 that a watch treats as no
    // limit in the last script above.
    EXPECT_EQ(pc::userTimeout(client.get()), 0ms);
    unsigned int milliseconds = 4000;
    ASSERT_EQ(setsockopt(client.get(), IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds, sizeof milliseconds), 0);
    EXPECT_EQ(pc::userTimeout(client.get()), 4000ms);

    // Before any write nothing is outstanding; this reading's counter is the baseline for the
    // later differences.
    auto idle = pc::readAcks(client.get());
    ASSERT_TRUE(idle);
    EXPECT_FALSE(idle->outstanding);

    // The cork holds a short write back (for up to 200 ms): written, not sent.
    int on = 1, off = 0;
    ASSERT_EQ(setsockopt(client.get(), IPPROTO_TCP, TCP_CORK, &on, sizeof on), 0);
    const std::string message(100, 'x');
    const size_t written = message.size();
    ASSERT_EQ(send(client.get(), message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(written));
    auto held = pc::readAcks(client.get());
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->outstanding);
    // Held back by the cork, the 100 bytes count as outstanding, yet the acknowledged counter has
    // not moved.
    EXPECT_EQ(held->bytesAcked, idle->bytesAcked);
    // Removing the cork lets the bytes go; the server reads all 100 before the client looks for
    // the acknowledgement.
    ASSERT_EQ(setsockopt(client.get(), IPPROTO_TCP, TCP_CORK, &off, sizeof off), 0);
    ASSERT_EQ(readAll(server.get(), written), written);
    std::optional<AckReading> drained;
    // Up to 500 readings 10 ms apart, about five seconds, stopping at the first successful reading
    // that shows nothing outstanding; a failed reading just tries again.
    for (int i = 0; i < 500 && !(drained && !drained->outstanding); ++i) {
        if (i > 0) std::this_thread::sleep_for(10ms);  // the last acknowledgement is on its way
        drained = pc::readAcks(client.get());
    }
    ASSERT_TRUE(drained);
    EXPECT_FALSE(drained->outstanding);
    // The counter has moved by exactly the bytes written: from a baseline of N it now reads N +
    // 100.
    EXPECT_EQ(drained->bytesAcked - idle->bytesAcked, written);

    // A UDP socket gives no TCP_INFO reading and reports no user timeout.
    pc::FileDescriptor datagram(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_FALSE(pc::readAcks(datagram.get()));
    EXPECT_EQ(pc::userTimeout(datagram.get()), 0ms);
}

}  // namespace
