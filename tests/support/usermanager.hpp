// Test support: a real service manager for the client, started by the test. systemd's user
// manager runs without systemd being PID 1, so the test gives it a mount and PID namespace of
// its own with a fresh /run (where it keeps its sockets and transient units): nothing outside
// sees them, and everything in there dies with the fixture.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pctest {

class ChildProcess;

class UserServiceManager {
public:
    struct Options {
        // A journald of the namespace's own (volatile, in its /run, no kernel messages), for units
        // whose standard error is the journal; journalctl in the namespace reads it.
        bool journal = false;
    };

    // Starts the namespace and the manager in it and waits until the manager runs. ok() is
    // false, with whyNot() saying why, where that cannot be done (not root; no unshare,
    // nsenter or systemd; a manager that does not come up).
    UserServiceManager();
    explicit UserServiceManager(Options options);
    // Ends the namespace (SIGKILL to the process that holds it, by PID), and with it the
    // manager and every unit it runs.
    ~UserServiceManager();
    UserServiceManager(const UserServiceManager&) = delete;
    UserServiceManager& operator=(const UserServiceManager&) = delete;

    bool ok() const { return whyNot_.empty(); }
    const std::string& whyNot() const { return whyNot_; }

    struct Outcome {
        int status = -1;     // exit status; -1 when it did not end in time
        std::string output;  // standard output and error
    };
    // Runs `argv` inside the namespace, in the environment that reaches the manager.
    Outcome run(std::vector<std::string> argv, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // systemctl --user ARGS...
    Outcome systemctl(std::vector<std::string> args);
    // The properties of `unit` ("A,B,C"), as `systemctl --user show` gives them.
    std::map<std::string, std::string> show(const std::string& unit, const std::string& properties);

    // A file of the namespace's /run (a unit's output, say); empty when it cannot be read.
    std::string readRunFile(const std::string& path);

private:
    std::unique_ptr<ChildProcess> holder_;  // unshare, whose child is the namespace's init
    int initPID_ = -1;                      // that child, as this process sees it
    std::string whyNot_;
};

}  // namespace pctest
