/*
 * Implements the proxy helpers: far ends and hostile proxies written as ScriptedServer scripts, a
 * check that reads through a pc::Transport, and real tinyproxy and microsocks processes started as
 * a ChildProcess on a free loopback port. Each real proxy gets a hosts file in its own TempDir
 * through libnss-wrapper. A start function does not fail when the proxy is slow: it records in
 * `ready` whether the port began accepting within 10 s and leaves the decision to the test.
 */
#include "support/proxyfixture.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "support/socketio.hpp"
#include "support/wsbytes.hpp"

namespace pctest {

pc::URL proxyURL(const std::string& text) {
    auto u = pc::parseURL(text);
    EXPECT_TRUE(u) << text << ": " << (u ? "" : u.error().text);
    // A failed parse still returns a default URL so the caller can carry on; EXPECT_TRUE has
    // already recorded the failure.
    return u ? *u : pc::URL{};
}

void pongScript(int fd) {
    // If fewer than 4 bytes arrive, the reply carries only what came, e.g. "pi" gives "pong:pi".
    std::string got = readExactly(fd, 4);
    writeAll(fd, "pong:" + got);
}

namespace {

std::string readFromTransport(pc::Transport& t, size_t n) {
    std::string out;
    char buf[256];
    while (out.size() < n) {
        // Asks for no more than is still missing, so bytes past the n wanted stay in the
        // transport.
        auto got = t.read(std::span<char>(buf, std::min(sizeof buf, n - out.size())));
        // A read error records a non-fatal failure and returns the short text, so the caller's
        // comparison fails too.
        if (!got) {
            ADD_FAILURE() << got.error().text;
            break;
        }
        out.append(buf, *got);
    }
    return out;
}

}  // namespace

void expectPingPong(pc::Transport& t) {
    ASSERT_TRUE(t.write("ping"));
    // 9 bytes: "pong:" plus the 4 that pongScript echoes.
    EXPECT_EQ(readFromTransport(t, 9), "pong:ping");
}

void socks5UntilMidReply(int fd) {
    if (readExactly(fd, 3).size() != 3) return;  // 05 01 00
    writeAll(fd, bytes({5, 0}));
    // 05 01 00 03 len name port
    std::string head = readExactly(fd, 5);
    if (head.size() != 5) return;
    // Byte 4 is the name length; the name and a 2-byte port follow, e.g. "push.test" means 9 + 2 =
    // 11 bytes.
    readExactly(fd, static_cast<unsigned char>(head[4]) + 2);
    writeAll(fd, bytes({5, 0, 0, 1, 0x7f}));  // 3 of 4 address bytes missing
}

std::vector<std::string> testNamesEnvironment(const TempDir& dir) {
    std::string hosts = dir.file("hosts");
    std::ofstream(hosts) << "127.0.0.1 push.test\n";
    return {"LD_PRELOAD=libnss_wrapper.so", "NSS_WRAPPER_HOSTS=" + hosts};
}

bool haveProgram(const char* path) { return ::access(path, X_OK) == 0; }

std::unique_ptr<RealProxy> startTinyproxy(int targetPort, std::chrono::seconds idleTimeout) {
    auto p = std::make_unique<RealProxy>();
    p->port = freeLoopbackPort();
    std::string conf = p->dir.file("tinyproxy.conf");
    // ConnectPort limits CONNECT to targetPort, and Timeout takes the idle time-out in seconds.
    std::ofstream(conf) << "Port " << p->port
                        << "\nListen 127.0.0.1\nTimeout " << idleTimeout.count() << "\nAllow 127.0.0.1\nBasicAuth user pass\n"
                        << "ConnectPort " << targetPort << "\nLogLevel Info\nMaxClients 4\n";
    p->process = std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = {"/usr/bin/tinyproxy", "-d", "-c", conf},
        .setEnv = testNamesEnvironment(p->dir),
        .mergeStdout = true});
    // The proxy object is returned even when nothing accepted within 10 s.
    p->ready = waitForPort(p->port, std::chrono::seconds(10));
    return p;
}

std::unique_ptr<RealProxy> startMicrosocks() {
    auto p = std::make_unique<RealProxy>();
    p->port = freeLoopbackPort();
    p->process = std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(p->port), "-u",
                 "user", "-P", "pass"},
        .setEnv = testNamesEnvironment(p->dir),
        .mergeStdout = true});
    p->ready = waitForPort(p->port, std::chrono::seconds(10));
    return p;
}

}  // namespace pctest
