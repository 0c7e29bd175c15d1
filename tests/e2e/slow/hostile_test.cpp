// A hostile server that trickles a frame header one byte a second: the client waits for it
// without spinning and reads the message.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "support/process.hpp"
#include "support/scriptedserver.hpp"
#include "support/socketio.hpp"
#include "support/wsbytes.hpp"

namespace {

using namespace std::chrono_literals;
using pctest::ScriptedServer;

// CPU time (user + system) a process has used so far, in clock ticks.
long cpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}


// A frame header that arrives one byte a second is waited for, without spinning, and read.
TEST(HostileServer, FrameHeaderTrickledOneBytePerSecond) {
    std::atomic<pid_t> clientPID{0};
    std::atomic<long> ticksDuringTrickle{-1};
    ScriptedServer server([&](int& fd) {
        std::string request = pctest::readHTTPHead(fd);
        if (request.empty() || !pctest::writeAll(fd, pctest::upgradeAnswer(request))) return;
        // A text frame of 5 bytes, its length in the 16-bit form: 81 7e 00 05.
        const std::string header = pctest::bytes({0x81, 0x7e, 0x00, 0x05});
        long before = clientPID ? cpuTicks(clientPID) : 0;
        for (char byte : header) {
            std::this_thread::sleep_for(1s);
            if (!pctest::writeAll(fd, std::string(1, byte))) return;
        }
        if (clientPID) ticksDuringTrickle = cpuTicks(clientPID) - before;
        pctest::writeAll(fd, "hello");
        pctest::readUntilClosed(fd, 1000ms);  // then end the stream between messages
    });
    auto client = pctest::startClient(server.wsURL(), "hostile");
    clientPID = client->pid();
    EXPECT_TRUE(client->waitForOutput("[hostile] message: hello", 30s)) << client->output();
    EXPECT_TRUE(client->waitForOutput(
        "[hostile] disconnected: websocket: close 1006 (abnormal closure): unexpected EOF", 30s))
        << client->output();
    client->signal(SIGTERM);
    EXPECT_EQ(client->wait(20s), std::optional<int>(0));
    // Four seconds of waiting cost (far) less than a second of CPU: the read sleeps in poll().
    EXPECT_GE(ticksDuringTrickle.load(), 0);
    EXPECT_LT(ticksDuringTrickle.load(), sysconf(_SC_CLK_TCK));
}

}  // namespace
