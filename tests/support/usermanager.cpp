#include "support/usermanager.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/process.hpp"

namespace pctest {
namespace {

using namespace std::chrono_literals;

constexpr const char* systemdBinary = "/lib/systemd/systemd";
constexpr const char* journaldBinary = "/lib/systemd/systemd-journald";
constexpr const char* runtimeDirectory = "/run/user/0";

// Runs as the namespace's init (PID 1 in there). A tmpfs on /run hides the machine's own; the
// marker directory makes the tools believe systemd runs; the manager gets a session of its own.
constexpr const char* namespaceScript = R"(set -e
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/systemd/system /run/pctest
mkdir -m 0700 -p /run/user/0
if [ "$PCTEST_JOURNAL" = 1 ]; then
  # Nothing of it reaches the machine's own journal: volatile storage in this /run only.
  mkdir -p /run/systemd/journald.conf.d
  printf '[Journal]\nStorage=volatile\nReadKMsg=no\nForwardToSyslog=no\nForwardToWall=no\n' \
    >/run/systemd/journald.conf.d/pctest.conf
  /lib/systemd/systemd-journald </dev/null >/run/pctest/journald.log 2>&1 &
  while [ ! -S /run/systemd/journal/stdout ]; do sleep 0.05; done
fi
export XDG_RUNTIME_DIR=/run/user/0
unset DBUS_SESSION_BUS_ADDRESS NOTIFY_SOCKET WATCHDOG_USEC WATCHDOG_PID
setsid /lib/systemd/systemd --user </dev/null >/run/pctest/manager.log 2>&1 &
echo "manager started"
wait
)";

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

// The first child of `pid`, as /proc lists it; -1 while it has none.
int firstChild(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    int child = -1;
    in >> child;
    return in ? child : -1;
}

}  // namespace

UserServiceManager::UserServiceManager() : UserServiceManager(Options{}) {}

UserServiceManager::UserServiceManager(Options options) {
    if (::geteuid() != 0) {
        whyNot_ = "needs root: a mount and PID namespace with a service manager of its own";
        return;
    }
    for (const char* tool : {"/usr/bin/unshare", "/usr/bin/nsenter", systemdBinary, "/usr/bin/systemctl",
                             "/usr/bin/systemd-run"}) {
        if (!executable(tool)) {
            whyNot_ = std::string(tool) + " is missing";
            return;
        }
    }
    if (options.journal && (!executable(journaldBinary) || !executable("/usr/bin/journalctl"))) {
        whyNot_ = std::string(journaldBinary) + " or journalctl is missing";
        return;
    }
    // --kill-child: when the holder dies, the namespace's init is killed, and with it every
    // process of the namespace.
    holder_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = {"/usr/bin/unshare", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc",
                 "/bin/sh", "-c", namespaceScript},
        .setEnv = {std::string("PCTEST_JOURNAL=") + (options.journal ? "1" : "0")},
        .mergeStdout = true});
    if (!holder_->waitForOutput("manager started", 10s)) {
        whyNot_ = "the namespace did not come up: " + holder_->output();
        return;
    }
    for (auto end = std::chrono::steady_clock::now() + 5s; initPID_ < 0; std::this_thread::sleep_for(10ms)) {
        initPID_ = firstChild(holder_->pid());
        if (std::chrono::steady_clock::now() > end) {
            whyNot_ = "no init process in the namespace";
            return;
        }
    }
    // "running", or "degraded" where some unit of the user's own could not start: either way
    // it takes units.
    std::string state;
    for (auto end = std::chrono::steady_clock::now() + 20s;; std::this_thread::sleep_for(50ms)) {
        state = systemctl({"is-system-running"}).output;
        if (state.rfind("running", 0) == 0 || state.rfind("degraded", 0) == 0) return;
        if (std::chrono::steady_clock::now() > end) break;
    }
    whyNot_ = "the user manager did not come up (" + state + "): " + readRunFile("/run/pctest/manager.log");
}

UserServiceManager::~UserServiceManager() = default;  // ChildProcess kills the holder by PID

UserServiceManager::Outcome UserServiceManager::run(std::vector<std::string> argv,
                                                    std::chrono::milliseconds timeout) {
    std::vector<std::string> full = {"/usr/bin/nsenter", "--target", std::to_string(initPID_), "--mount",
                                     "--pid", "--", "/usr/bin/env", "-u", "DBUS_SESSION_BUS_ADDRESS",
                                     std::string("XDG_RUNTIME_DIR=") + runtimeDirectory};
    full.insert(full.end(), argv.begin(), argv.end());
    ChildProcess child({.argv = std::move(full), .mergeStdout = true});
    Outcome outcome;
    if (auto status = child.wait(timeout)) outcome.status = *status;
    outcome.output = child.output();
    return outcome;
}

UserServiceManager::Outcome UserServiceManager::systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/systemctl", "--user"});
    return run(std::move(args));
}

std::map<std::string, std::string> UserServiceManager::show(const std::string& unit,
                                                            const std::string& properties) {
    std::map<std::string, std::string> values;
    std::istringstream lines(systemctl({"show", unit, "-p", properties}).output);
    for (std::string line; std::getline(lines, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

std::string UserServiceManager::readRunFile(const std::string& path) {
    if (initPID_ < 0) return {};
    // The namespace's root, seen through its init: no need to enter it for a read.
    std::ifstream in("/proc/" + std::to_string(initPID_) + "/root" + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace pctest
