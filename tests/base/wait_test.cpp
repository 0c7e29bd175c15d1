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

TEST(Waiter, WhatEndsAWait) {
    struct Case {
        const char* name;
        bool stepReady;
        bool stopSet;
        bool stopEnds;
        WaitEnd expected;
    };
    const Case cases[] = {
        {"nothing: the deadline", false, false, true, WaitEnd::deadline},
        {"the step's descriptor", true, false, true, WaitEnd::ready},
        {"the stop", false, true, true, WaitEnd::stopped},
        {"a stop the step does not let end it", false, true, false, WaitEnd::deadline},
        {"bytes that arrived win over the stop", true, true, true, WaitEnd::ready},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pc::StopRequest stop;
        pc::Waiter waiter(&stop);
        Pipe step;
        if (c.stepReady) step.fill();
        if (c.stopSet) stop.request();
        EXPECT_EQ(waiter.wait(step.read.get(), POLLIN, Deadline::after(50ms), c.stopEnds), c.expected);
    }
}

TEST(Waiter, ChoresRunWhileAStepWaits) {
    pc::StopRequest stop;
    pc::Waiter waiter(&stop);
    CountingChore timed;
    timed.period = 10ms;
    timed.next = Deadline::after(10ms);
    Pipe chores;
    CountingChore watching;
    watching.fd = chores.read.get();
    waiter.add(timed);
    waiter.add(watching);
    chores.fill();

    Pipe step;  // never ready
    EXPECT_EQ(waiter.wait(step.read.get(), POLLIN, Deadline::after(200ms), true), WaitEnd::deadline);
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
