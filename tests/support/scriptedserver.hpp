// Test support: free loopback ports, TCP servers on them that run a script per connection, and
// a listener that never answers.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/filedescriptor.hpp"

namespace pctest {

using namespace std::chrono_literals;

// A loopback port that was free a moment ago.
int freeLoopbackPort(const char* host = "127.0.0.1");

// A TCP socket listening on `host`, a loopback address of either family, at `port` (0: a free
// one), with room for `backlog` connections; empty when the address or the port cannot be had.
// A fixed port is taken even while an earlier listener's connections linger, so that a restarted
// server comes back where it was.
pc::FileDescriptor listenOnLoopback(const char* host = "127.0.0.1", int port = 0, int backlog = 64);

// The local port of a bound socket.
int localPort(int fd);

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
    // "ws://127.0.0.1:PORT/ws": the URL a client is given to reach this server.
    std::string wsURL() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

private:
    Script script_;
    int listenFD_ = -1;
    int wakePipe_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// A listening socket on a loopback address that never accepts, its queue filled so that
// further SYNs go unanswered: a connect to it hangs. `wantedPort` 0 takes a free port.
struct FullBacklog {
    pc::FileDescriptor listener;
    std::vector<pc::FileDescriptor> queued;
    int port = 0;
    bool full = false;  // false: this network stack answers SYNs beyond the backlog
    explicit FullBacklog(const char* ip = "127.0.0.1", int wantedPort = 0);
};

}  // namespace pctest
