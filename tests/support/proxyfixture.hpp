// Proxies in tests: the far end of a tunnel and what it carries, and real proxies for
// end-to-end tests: tinyproxy (HTTP CONNECT with Basic auth) and microsocks (SOCKS5 with user
// name and password), each on a free loopback port, with test host names that resolve to
// 127.0.0.1 inside the proxy process only.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http/url.hpp"
#include "net/transport.hpp"
#include "support/process.hpp"
#include "support/tlsfixture.hpp"

namespace pctest {

// The proxy URL `text`, parsed; a failure to parse fails the test.
pc::URL proxyURL(const std::string& text);

// The far end of a tunnel, as a ScriptedServer script: reads "ping" (4 bytes) and answers
// "pong:ping".
void pongScript(int fd);

// Sends "ping" through the tunnel and expects "pong:ping" back from the far end.
void expectPingPong(pc::Transport& t);

// A hostile SOCKS5 proxy's script: answers the greeting (no authentication), reads the connect
// request for a name, then sends a reply whose bound address stops after its first byte.
void socks5UntilMidReply(int fd);

// Environment entries that make "push.test" resolve to 127.0.0.1 for the process that gets
// them (through libnss-wrapper); the hosts file is written into `dir`.
std::vector<std::string> testNamesEnvironment(const TempDir& dir);

// Whether an executable exists at `path`.
bool haveProgram(const char* path);

// A proxy process with its own directory; killed by PID when the object goes away.
struct RealProxy {
    TempDir dir;
    int port = 0;
    bool ready = false;  // accepting connections on 127.0.0.1:port
    std::unique_ptr<ChildProcess> process;
};

// tinyproxy requiring Basic auth "user"/"pass", allowing CONNECT to `targetPort` only. It ends a
// connection on which nothing moved either way for `idleTimeout` (tinyproxy's own default: 600 s).
std::unique_ptr<RealProxy> startTinyproxy(int targetPort,
                                          std::chrono::seconds idleTimeout = std::chrono::seconds(30));

// microsocks requiring user name "user" and password "pass".
std::unique_ptr<RealProxy> startMicrosocks();

}  // namespace pctest
