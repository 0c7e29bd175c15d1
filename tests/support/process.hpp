// Test support: child processes, stopped by PID, with their standard error collected; the client
// started as one; a pseudo-terminal for the standard error of one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pctest {

using namespace std::chrono_literals;

// A child process with its standard error collected; killed (SIGKILL, by PID) and reaped when
// the object goes away.
class ChildProcess {
public:
    struct Options {
        std::vector<std::string> argv;
        std::vector<std::string> setEnv;    // "NAME=value", added or replacing
        std::vector<std::string> unsetEnv;  // names removed from the inherited environment
        bool clearEnv = false;              // start from an empty environment (PATH kept)
        bool mergeStdout = false;           // stdout into the same collected text
        // Standard descriptors (0, 1, 2) left closed when the program starts.
        std::vector<int> closedStreams;
        // When >= 0, the child's standard error is this descriptor (dup'ed; the caller keeps
        // its own) instead of the collected pipe, and output() stays empty.
        int stderrFD = -1;
        // When set, the most descriptors the program may have open (RLIMIT_NOFILE).
        std::optional<unsigned> fileLimit;
    };

    explicit ChildProcess(Options options);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    void signal(int sig);

    // Exit status (>= 0) or -signal number; nullopt when still running at the time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);

    std::string output();  // standard error collected so far
    // Waits until the output holds `needle` at least `count` times.
    bool waitForOutput(std::string_view needle, std::chrono::milliseconds timeout, int count = 1);

private:
    void collect(int fd);
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    bool outputClosed_ = false;
};

// A pseudo-terminal in raw mode (no line feed turned into CR LF), for a child's standard
// error: the slave is what the child writes to, the master what a terminal emulator would read.
struct Terminal {
    int master = -1;
    int slave = -1;
    Terminal();
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    bool ok() const { return master >= 0 && slave >= 0; }
};

// The client (build/printer-client) run with `-server url -name name` and `env` added; the
// proxy variables it would inherit are removed unless `env` sets them.
std::unique_ptr<ChildProcess> startClient(const std::string& url, const std::string& name,
                                          std::vector<std::string> env = {});

// What the "connected" line of a client run with the default identity and no token adds to the
// URL it was given.
inline const std::string clientQuery = "?branch_id=101&printer_id=kitchen&restaurant_id=1&token=";

// A size field of /proc/PID/status ("VmRSS", "VmHWM"), in bytes; 0 when it cannot be read.
size_t statusBytes(pid_t pid, std::string_view field);

// Built with AddressSanitizer, which shadows every byte and keeps freed blocks in quarantine:
// a process's resident size then says little about what it holds.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

// A path of the tests' own source tree.
std::string sourcePath(std::string_view relative);

}  // namespace pctest
