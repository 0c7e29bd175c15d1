// Test support: the one way a test runs part of itself in a child process. The child is this
// test executable started again for the current test alone, so it goes through the same test
// body, as an ordinary test run: nothing runs before main. childRole() tells the body which
// part it plays there; the environment given to the child carries whatever else it needs, and
// reportToParent() hands a result back.
//
//     TEST(Suite, Name) {
//         if (pctest::childRole() == "dial") {  // the child's part
//             pctest::reportToParent(dialFrom(getenv("PC_TEST_DIAL_HOST")));
//             return;
//         }
//         auto outcome = pctest::rerunInChild({.role = "dial", .setEnv = {"PC_TEST_DIAL_HOST=..."}});
//         EXPECT_EQ(outcome.report(), "OK") << outcome.output;
//     }
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pctest {

struct Rerun {
    std::string role;                   // what the child does; childRole() returns it there
    std::vector<std::string> setEnv;    // "NAME=value", added to the child's environment
    // A program, with its arguments, that starts the child (unshare with its options, say);
    // empty: the child is started directly.
    std::vector<std::string> launcher;
    std::chrono::milliseconds timeout = std::chrono::hours(1);
};

struct RerunOutcome {
    std::optional<int> status;  // exit status or -signal; nullopt when it outlived the time-out
    std::string output;         // the child's standard output and error, in order
    bool passed() const;        // the test ran and passed in the child
    bool skipped() const;       // the test was skipped in the child
    // What the child handed back with reportToParent(), if anything.
    std::optional<std::string> report() const;
};

// Runs the current test again in a child as `rerun` says and waits for its end (killing it,
// by PID, at the time-out). Call it from a test body, in the test runner's own process.
RerunOutcome rerunInChild(const Rerun& rerun);

// The role of this process: empty in the test runner's own process, the role given to
// rerunInChild() in a child it started.
std::string childRole();

// In a child: hands `text` (one line) back to the parent, as RerunOutcome::report().
void reportToParent(std::string_view text);

}  // namespace pctest
