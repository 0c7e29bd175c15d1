#include "support/rerun.hpp"

#include <unistd.h>

#include <cstdlib>
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace pctest {
namespace {

constexpr const char* roleVariable = "PC_TEST_CHILD_ROLE";
// Marks the report line in the child's output, wherever its standard output left off.
constexpr std::string_view reportMark = "PC_TEST_REPORT: ";

std::string selfPath() {
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    return len > 0 ? std::string(self, static_cast<size_t>(len)) : std::string();
}

}  // namespace

bool RerunOutcome::passed() const {
    return status == 0 && output.find("[  PASSED  ] 1 test") != std::string::npos;
}

bool RerunOutcome::skipped() const { return output.find("[  SKIPPED ] 1 test") != std::string::npos; }

std::optional<std::string> RerunOutcome::report() const {
    size_t at = output.find(reportMark);
    if (at == std::string::npos) return std::nullopt;
    at += reportMark.size();
    return output.substr(at, output.find('\n', at) - at);
}

RerunOutcome rerunInChild(const Rerun& rerun) {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::vector<std::string> argv = rerun.launcher;
    // A launcher runs the test binary itself, and one built for another architecture only
    // through the emulator (ChildProcess falls back to it only for the program it starts).
    const char* emulator = std::getenv("PC_TEST_EMULATOR");
    if (!argv.empty() && emulator && *emulator) argv.push_back(emulator);
    argv.insert(argv.end(), {selfPath(), "--gtest_filter=" + name, "--gtest_also_run_disabled_tests"});
    std::vector<std::string> env = rerun.setEnv;
    env.push_back(std::string(roleVariable) + "=" + rerun.role);
    ChildProcess child({.argv = std::move(argv), .setEnv = std::move(env), .mergeStdout = true});
    RerunOutcome outcome;
    outcome.status = child.wait(rerun.timeout);
    outcome.output = child.output();
    return outcome;
}

std::string childRole() {
    const char* role = std::getenv(roleVariable);
    return role ? role : "";
}

void reportToParent(std::string_view text) {
    // One write, so that the test's own output cannot come between its pieces.
    std::string line = std::string(reportMark) + std::string(text) + "\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace pctest
