// The one wait: what ends it, and the chores that run while a step waits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "base/filedescriptor.hpp"
#include "base/wait.hpp"

namespace {

using namespace std::chrono_literals;
using pc::Deadline;
using pc::WaitEnd;

struct Pipe {
    pc::FileDescriptor read, write;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            read.reset(fds[0]);
            write.reset(fds[1]);
        }
    }
    void fill() { (void)::write(write.get(), "x", 1); }
};

// A chore that is due every `period`, or that watches a descriptor; counts its runs.
struct CountingChore : pc::Chore {
    std::chrono::milliseconds period{0};
    int fd = -1;
    int runs = 0;
    Deadline next = Deadline::none();
    pc::ChoreWait wants() const override {
        if (fd >= 0) return {fd, POLLIN, Deadline::none()};
        return {-1, 0, next};
    }
    void run(short) override {
        ++runs;
        if (fd >= 0) {
            char drain[16];
            while (::read(fd, drain, sizeof drain) > 0) {
            }
        }
        if (period.count() > 0) next = Deadline::after(period);
    }
};

// A chore due every `period`, the first time one period from now.
CountingChore everyPeriod(std::chrono::milliseconds period) {
    CountingChore c;
    c.period = period;
    c.next = Deadline::after(period);
    return c;
}

TEST(Waiter, WhatEndsAWait) {
    struct Case {
        const char* name;
        bool stepReady;
        bool stopSet;
        pc::OnStop onStop;
        WaitEnd expected;
    };
    const auto graceOver = pc::OnStop::endWaitAt(Deadline::after(-1ms));
    const auto graceLeft = pc::OnStop::endWaitAt(Deadline::after(10s));
    const Case cases[] = {
        {"nothing: the deadline", false, false, pc::OnStop::endWait(), WaitEnd::deadline},
        {"the step's descriptor", true, false, pc::OnStop::endWait(), WaitEnd::ready},
        {"the stop", false, true, pc::OnStop::endWait(), WaitEnd::stopped},
        {"a stop the step does not let end it", false, true, pc::OnStop::keepWaiting(), WaitEnd::deadline},
        {"bytes that arrived win over the stop", true, true, pc::OnStop::endWait(), WaitEnd::ready},
        {"a stop whose grace is over", false, true, graceOver, WaitEnd::stopped},
        {"a stop within its grace: the step's deadline", false, true, graceLeft, WaitEnd::deadline},
        {"a grace without a stop", false, false, graceOver, WaitEnd::deadline},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pc::StopRequest stop;
        pc::Waiter waiter(&stop);
        Pipe step;
        if (c.stepReady) step.fill();
        if (c.stopSet) stop.request();
        EXPECT_EQ(waiter.wait(step.read.get(), POLLIN, Deadline::after(50ms), c.onStop), c.expected);
    }
}

// A grace ends the wait as the stop itself, at its end: never as the step's time-out, and no
// later.
TEST(Waiter, AGraceEndsTheWaitAsTheStop) {
    pc::StopRequest stop;
    pc::Waiter waiter(&stop);
    Pipe step;
    stop.request();
    const auto graceEnd = Deadline::after(100ms);
    EXPECT_EQ(waiter.wait(step.read.get(), POLLIN, Deadline::after(10s), pc::OnStop::endWaitAt(graceEnd)),
              WaitEnd::stopped);
    EXPECT_TRUE(graceEnd.passed());
    EXPECT_LT(Deadline::Clock::now() - graceEnd.when(), 5s);
}

// A step that never waits (reads that always find bytes) still keeps the chores on their
// schedule, and tells a new stop at once, without a look at every call.
TEST(Waiter, KeepUpServesDueChoresWithoutAWait) {
    pc::StopRequest stop;
    pc::Waiter waiter(&stop);
    CountingChore timed = everyPeriod(20ms);
    waiter.add(timed);
    auto start = Deadline::Clock::now();
    while (Deadline::Clock::now() - start < 200ms) waiter.keepUp();
    EXPECT_GE(timed.runs, 5);
    EXPECT_LE(timed.runs, 10);

    // Called again at once, nothing is looked at: the next look is keepUpInterval away.
    Pipe chores;
    CountingChore watching;
    watching.fd = chores.read.get();
    waiter.add(watching);
    waiter.keepUp();
    chores.fill();
    waiter.keepUp();
    EXPECT_EQ(watching.runs, 0);
    // A new stop is looked at at once.
    stop.request();
    waiter.keepUp();
    EXPECT_EQ(watching.runs, 1);
}

// A chore that waits would run the chores inside itself again, and its own wait inside that:
// the waiter refuses it.
TEST(WaiterDeathTest, AChoreThatWaitsAborts) {
#ifndef PRINTER_CLIENT_CONTRACT_CHECKS
    GTEST_SKIP() << "built without contract checks: the wait fails instead";
#endif
    struct WaitingChore : pc::Chore {
        const pc::Waiter* waiter = nullptr;
        pc::ChoreWait wants() const override { return {-1, 0, Deadline::after(0ms)}; }
        void run(short) override { (void)waiter->wait({}, Deadline::after(10ms), pc::OnStop::endWait()); }
    };
    // The forked child runs the statement itself: a re-executed test binary would need the
    // emulator that runs it on other architectures, which gtest does not know.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_DEATH(
        {
            pc::Waiter waiter;
            WaitingChore chore;
            chore.waiter = &waiter;
            waiter.add(chore);
            (void)waiter.wait({}, Deadline::after(50ms), pc::OnStop::endWait());
        },
        "a chore waited");
}

TEST(Waiter, ChoresRunWhileAStepWaits) {
    pc::StopRequest stop;
    pc::Waiter waiter(&stop);
    CountingChore timed = everyPeriod(10ms);
    Pipe chores;
    CountingChore watching;
    watching.fd = chores.read.get();
    waiter.add(timed);
    waiter.add(watching);
    chores.fill();

    Pipe step;  // never ready
    EXPECT_EQ(waiter.wait(step.read.get(), POLLIN, Deadline::after(200ms), pc::OnStop::endWait()), WaitEnd::deadline);
    // A ready chore descriptor ran its chore without ending the step's wait; the timed one
    // ran again and again.
    EXPECT_EQ(watching.runs, 1);
    EXPECT_GE(timed.runs, 5);

    // A long step that does not wait tends the chores that are due.
    int before = timed.runs;
    timed.next = Deadline::after(0ms);
    waiter.tend();
    EXPECT_EQ(timed.runs, before + 1);
}

}  // namespace
