#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace pctest {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

ChildProcess::ChildProcess(Options options) {
    int pipeFDs[2];
    if (pipe2(pipeFDs, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");

    // Everything the child needs is built before fork: only async-signal-safe calls after it.
    std::vector<std::string> envStrings;
    if (options.clearEnv) {
        if (const char* path = getenv("PATH")) envStrings.push_back(std::string("PATH=") + path);
    } else {
        for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    }
    auto removeName = [&](std::string_view name) {
        std::erase_if(envStrings, [&](const std::string& s) {
            return s.size() > name.size() && s.compare(0, name.size(), name) == 0 &&
                   s[name.size()] == '=';
        });
    };
    for (auto& name : options.unsetEnv) removeName(name);
    for (auto& kv : options.setEnv) {
        removeName(kv.substr(0, kv.find('=')));
        envStrings.push_back(kv);
    }
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : options.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Test executables cross-built for another architecture run under a user-mode emulator,
    // and so must the target programs they start: without binfmt registration the kernel
    // refuses those (ENOEXEC), and PC_TEST_EMULATOR names the emulator to start them with.
    std::string emulator = getenv("PC_TEST_EMULATOR") ? getenv("PC_TEST_EMULATOR") : "";
    std::vector<char*> emulatedArgv{emulator.data()};
    emulatedArgv.insert(emulatedArgv.end(), argv.begin(), argv.end());

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // A new process group, so a terminal's Ctrl-C never reaches test children.
        setpgid(0, 0);
        int devnull = ::open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(options.stderrFD >= 0 ? options.stderrFD : pipeFDs[1], 2);
        dup2(options.mergeStdout ? pipeFDs[1] : devnull, 1);
        if (devnull > 2) ::close(devnull);
        // The program starts with the three standard streams and nothing else the test runner
        // happens to hold open: a descriptor limit then means what it says.
        close_range(3, ~0U, 0);
        for (int fd : options.closedStreams) ::close(fd);
        if (options.fileLimit) {
            rlimit limit{*options.fileLimit, *options.fileLimit};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
        }
        // Undo the test runner's signal dispositions.
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(argv[0], argv.data(), envp.data());
        if (errno == ENOEXEC && !emulator.empty()) execve(emulatedArgv[0], emulatedArgv.data(), envp.data());
        _exit(127);
    }
    ::close(pipeFDs[1]);
    reader_ = std::thread([this, fd = pipeFDs[0]] { collect(fd); });
}

ChildProcess::~ChildProcess() {
    if (!status_) {
        // The child is not reaped yet, so its group id cannot belong to anyone else.
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        wait(10000ms);
    }
    if (reader_.joinable()) reader_.join();
}

void ChildProcess::collect(int fd) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        output_.append(buf, static_cast<size_t>(n));
        changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    outputClosed_ = true;
    changed_.notify_all();
}

void ChildProcess::signal(int sig) {
    if (!status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto end = Clock::now() + timeout;
    for (;;) {
        // Look without reaping: while the child is a zombie its PID, and so its process
        // group id, cannot be reused, and descendants in that group can be ended safely.
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid_) {
            ::kill(-pid_, SIGKILL);
            int st = 0;
            waitpid(pid_, &st, 0);
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
            // Let the collector take what the child wrote last.
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, 2000ms, [&] { return outputClosed_; });
            return status_;
        }
        if (Clock::now() >= end) return std::nullopt;
        // No child-exit event to wait on portably from here; poll the status briefly.
        std::this_thread::sleep_for(5ms);
    }
}

std::string ChildProcess::output() {
    std::lock_guard lock(mutex_);
    return output_;
}

bool ChildProcess::waitForOutput(std::string_view needle, std::chrono::milliseconds timeout,
                                 int count) {
    std::unique_lock lock(mutex_);
    auto enough = [&] {
        int found = 0;
        for (size_t pos = output_.find(needle); pos != std::string::npos;
             pos = output_.find(needle, pos + 1))
            if (++found >= count) return true;
        return false;
    };
    return changed_.wait_for(lock, timeout, [&] { return enough() || outputClosed_; }) && enough();
}

Terminal::Terminal() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    const char* name = ptsname(master);
    slave = name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    termios raw{};
    if (slave >= 0 && tcgetattr(slave, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
    }
}

Terminal::~Terminal() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
}

std::unique_ptr<ChildProcess> startClient(const std::string& url, const std::string& name,
                                          std::vector<std::string> env) {
    std::vector<std::string> unset;
    for (const char* variable : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                                 "no_proxy", "REQUEST_METHOD", "ALL_PROXY", "all_proxy"}) {
        bool given = false;
        for (const auto& e : env) given = given || e.starts_with(std::string(variable) + "=");
        if (!given) unset.emplace_back(variable);
    }
    return std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = {PRINTER_CLIENT_BIN, "-server", url, "-name", name},
        .setEnv = std::move(env),
        .unsetEnv = std::move(unset)});
}

size_t statusBytes(pid_t pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string key = std::string(field) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
    return 0;
}

std::string sourcePath(std::string_view relative) {
    return std::string(TEST_SOURCE_DIR) + "/" + std::string(relative);
}

}  // namespace pctest
