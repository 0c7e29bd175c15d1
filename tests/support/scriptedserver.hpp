// Test support: free loopback ports, and TCP servers on them that run a script per connection.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace pctest {

using namespace std::chrono_literals;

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

}  // namespace pctest
