// Test support: child processes stopped by PID, free loopback ports, scripted TCP servers,
// and the WebSocket bytes a scripted server needs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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

// A loopback port that was free a moment ago.
int freeLoopbackPort(const char* host = "127.0.0.1");

// Waits until something accepts TCP connections on host:port.
bool waitForPort(int port, std::chrono::milliseconds timeout, const char* host = "127.0.0.1");

// A TCP server on a loopback port that runs `script` for each accepted connection, one at a
// time, on its own thread. The fd is closed after the script returns (unless the script
// released it by setting it to -1).
class ScriptedServer {
public:
    using Script = std::function<void(int& fd)>;
    explicit ScriptedServer(Script script, const char* host = "127.0.0.1");
    ~ScriptedServer();
    int port() const { return port_; }
    int connections() const { return connections_.load(); }

private:
    Script script_;
    int listenFD_ = -1;
    int wakePipe_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// Blocking socket helpers for scripts; each returns false / a short result on failure.
bool writeAll(int fd, std::string_view data);
std::string readExactly(int fd, size_t n, std::chrono::milliseconds timeout = 5000ms);
// Reads up to and including the empty line that ends an HTTP head.
std::string readHTTPHead(int fd, std::chrono::milliseconds timeout = 5000ms);
// Reads until the peer closes (or the time-out); returns what arrived.
std::string readUntilClosed(int fd, std::chrono::milliseconds timeout = 5000ms);
// Sends a TCP reset instead of a FIN when the fd is closed.
void closeWithReset(int& fd);

// Sec-WebSocket-Accept value for a key.
std::string acceptFor(std::string_view key);
// The value of a header in an HTTP head (first match, name in any case), or empty.
std::string headerValue(std::string_view head, std::string_view name);
// A valid 101 answer for the request head `request`, with extra header lines if any.
std::string upgradeAnswer(std::string_view request, std::string_view extraHeaders = {});
// An unmasked server frame: byte 0 as given, the shortest length form, the payload.
std::string serverFrame(uint8_t byte0, std::string_view payload);

struct ClientFrame {
    uint8_t byte0 = 0;
    bool masked = false;
    std::string payload;  // unmasked
};
// Reads one frame written by the client; nullopt when the stream ends first.
std::optional<ClientFrame> readClientFrame(int fd, std::chrono::milliseconds timeout = 5000ms);

// A path of the tests' own source tree.
std::string sourcePath(std::string_view relative);

}  // namespace pctest
