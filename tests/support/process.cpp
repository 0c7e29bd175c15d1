#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace pctest {
namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until fd is readable or the time is up.
bool waitReadable(int fd, Clock::time_point end) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, remainingMs(end));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool parseLoopback(const char* host, sockaddr_storage& ss, socklen_t& len) {
    std::memset(&ss, 0, sizeof ss);
    auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, host, &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        len = sizeof *in4;
        return true;
    }
    if (inet_pton(AF_INET6, host, &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        len = sizeof *in6;
        return true;
    }
    return false;
}

void setPort(sockaddr_storage& ss, int port) {
    if (ss.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<uint16_t>(port));
    else
        reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<uint16_t>(port));
}

int getPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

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
        dup2(pipeFDs[1], 2);
        dup2(options.mergeStdout ? pipeFDs[1] : devnull, 1);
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

int freeLoopbackPort(const char* host) {
    sockaddr_storage ss;
    socklen_t len;
    if (!parseLoopback(host, ss, len)) return 0;
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(fd);
        return 0;
    }
    int port = getPort(fd);
    ::close(fd);
    return port;
}

bool waitForPort(int port, std::chrono::milliseconds timeout, const char* host) {
    auto end = Clock::now() + timeout;
    sockaddr_storage ss;
    socklen_t len;
    if (!parseLoopback(host, ss, len)) return false;
    setPort(ss, port);
    while (Clock::now() < end) {
        int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int r = connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
        ::close(fd);
        if (r == 0) return true;
        // The peer is still starting; nothing to wait on but the next try.
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

ScriptedServer::ScriptedServer(Script script, const char* host) : script_(std::move(script)) {
    sockaddr_storage ss;
    socklen_t len;
    if (!parseLoopback(host, ss, len)) throw std::runtime_error("not a loopback address");
    listenFD_ = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenFD_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listenFD_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(listenFD_, 64) != 0)
        throw std::runtime_error("cannot listen");
    port_ = getPort(listenFD_);
    if (pipe2(wakePipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    thread_ = std::thread([this] {
        for (;;) {
            pollfd p[2] = {{listenFD_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents) return;
            int fd = accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            script_(fd);
            if (fd >= 0) ::close(fd);
        }
    });
}

ScriptedServer::~ScriptedServer() {
    char b = 1;
    ssize_t r = ::write(wakePipe_[1], &b, 1);
    (void)r;
    thread_.join();
    ::close(listenFD_);
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string readExactly(int fd, size_t n, std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    std::string out;
    out.resize(n);
    size_t got = 0;
    while (got < n) {
        if (!waitReadable(fd, end)) break;
        ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
}

std::string readHTTPHead(int fd, std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    std::string head;
    // One byte at a time so nothing after the head is taken from the socket.
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        if (!waitReadable(fd, end)) break;
        char c;
        ssize_t r = ::recv(fd, &c, 1, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        head += c;
    }
    return head;
}

std::string readUntilClosed(int fd, std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    std::string out;
    char buf[65536];
    while (waitReadable(fd, end)) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

void closeWithReset(int& fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    fd = -1;
}

std::string acceptFor(std::string_view key) {
    std::string text(key);
    text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

std::string headerValue(std::string_view head, std::string_view name) {
    size_t pos = 0;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(pos, end - pos);
        pos = end + 2;
        size_t colon = line.find(':');
        if (colon != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < colon; ++i)
            if (std::tolower(static_cast<unsigned char>(line[i])) !=
                std::tolower(static_cast<unsigned char>(name[i])))
                same = false;
        if (!same) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        return std::string(value);
    }
    return {};
}

std::string upgradeAnswer(std::string_view request, std::string_view extraHeaders) {
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: ";
    answer += acceptFor(headerValue(request, "Sec-WebSocket-Key"));
    answer += "\r\n";
    answer += extraHeaders;
    answer += "\r\n";
    return answer;
}

std::string serverFrame(uint8_t byte0, std::string_view payload) {
    std::string f;
    f += static_cast<char>(byte0);
    size_t n = payload.size();
    if (n < 126) {
        f += static_cast<char>(n);
    } else if (n <= 0xFFFF) {
        f += static_cast<char>(126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xFF);
    } else {
        f += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xFF);
    }
    f += payload;
    return f;
}

std::optional<ClientFrame> readClientFrame(int fd, std::chrono::milliseconds timeout) {
    std::string head = readExactly(fd, 2, timeout);
    if (head.size() < 2) return std::nullopt;
    ClientFrame f;
    f.byte0 = static_cast<uint8_t>(head[0]);
    f.masked = (static_cast<uint8_t>(head[1]) & 0x80) != 0;
    uint64_t len = static_cast<uint8_t>(head[1]) & 0x7F;
    if (len == 126 || len == 127) {
        std::string ext = readExactly(fd, len == 126 ? 2 : 8, timeout);
        len = 0;
        for (char c : ext) len = (len << 8) | static_cast<uint8_t>(c);
    }
    std::string key = f.masked ? readExactly(fd, 4, timeout) : std::string();
    f.payload = readExactly(fd, static_cast<size_t>(len), timeout);
    if (f.payload.size() != len || (f.masked && key.size() != 4)) return std::nullopt;
    if (f.masked)
        for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= key[i % 4];
    return f;
}

std::string sourcePath(std::string_view relative) {
    return std::string(TEST_SOURCE_DIR) + "/" + std::string(relative);
}

}  // namespace pctest
