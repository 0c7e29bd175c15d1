// A name service that never returns, made in a network namespace of its own: /etc/hosts is a
// FIFO that no one writes, so every lookup blocks in open() for good (as behind a hung
// name-service module). The system's getaddrinfo cannot be interrupted, so a cycle may end
// with its lookup left running; what must not happen is one more left behind with every cycle,
// each holding a thread and its stack and malloc arena.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/capturedlog.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/tlsfixture.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Threads of a process.
int threadsOf(pid_t pid) {
    std::error_code error;
    int count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

// The address space of a process (VmSize), in KiB; 0 when it cannot be read.
long addressSpaceKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
    return 0;
}

// A lookup left behind shows from the second cycle on, and one per cycle after that: three
// cycles show the pile-up (three blocked lookups against at most one) as well as ten would,
// and each cycle of a client that waits for its lookup lasts the open's 45-second limit.
constexpr int cycles = 3;

TEST(HungResolver, OneLookupThreadAtMost) {
    if (pctest::rerunInFreshNetwork()) return;
    pctest::ResolverJail names({.hostsNeverOpen = true});
    ASSERT_TRUE(names.ok()) << names.error();

    auto started = Clock::now();
    auto client = pctest::startClient("ws://push.test:8085/ws", "hr");
    struct Sample {
        int threads;
        long addressSpace;
    };
    std::vector<Sample> samples;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        // Read at the end of each cycle: its lookup has had all the time it gets.
        ASSERT_TRUE(client->waitForOutput("[hr] disconnected: ", 120s, cycle)) << client->output();
        Sample s{threadsOf(client->pid()), addressSpaceKiB(client->pid())};
        samples.push_back(s);
        std::printf("cycle %d ended %.1f s after the start: %d threads, VmSize %ld KiB\n", cycle,
                    std::chrono::duration<double>(Clock::now() - started).count(), s.threads, s.addressSpace);
    }
    for (size_t i = 0; i < samples.size(); ++i)
        EXPECT_LE(samples[i].threads, 2) << "after cycle " << i + 1 << ": the main thread and one lookup at most";
    // Less than one more thread's stack: nothing piles up from cycle to cycle.
    EXPECT_LT(samples.back().addressSpace - samples.front().addressSpace, 8 * 1024)
        << "VmSize grew from " << samples.front().addressSpace << " KiB to " << samples.back().addressSpace
        << " KiB";

    client->signal(SIGTERM);
    auto signalled = Clock::now();
    auto status = client->wait(90s);
    double took = std::chrono::duration<double>(Clock::now() - signalled).count();
    std::printf("exited %.3f s after SIGTERM\n", took);
    EXPECT_EQ(status, std::optional<int>(0));
    EXPECT_LE(took, 1.0);
    auto lines = pctest::logLines(client->output());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "[hr] disconnected: dial tcp: lookup push.test: i/o timeout");
    EXPECT_EQ(lines.back(), "[hr] exiting");
}

}  // namespace
