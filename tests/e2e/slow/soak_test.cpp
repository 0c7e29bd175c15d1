// Soak: thousands of connection cycles against a server that ends each link in a different
// way; afterwards the process holds no more descriptors than before and its memory is flat.
#include <gtest/gtest.h>
#include <dirent.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "app/cycle.hpp"
#include "app/log.hpp"
#include "base/stop.hpp"
#include "support/scriptedserver.hpp"
#include "support/socketio.hpp"
#include "support/wsbytes.hpp"

namespace {

using namespace std::chrono_literals;
using pctest::ScriptedServer;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// How each link ends, in turn; `refused` dials a port where nothing listens.
enum class Ending { closeFrame, reset, eofMidFrame, badHandshake, refused };
constexpr std::array endings = {Ending::closeFrame, Ending::reset, Ending::eofMidFrame,
                                Ending::badHandshake, Ending::refused};

int openDescriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count - 1;  // the directory's own descriptor
}

size_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

int soakCycles() {
    // The sanitizer build runs fewer cycles (set by the Makefile): every one costs far more there.
    const char* given = std::getenv("SOAK_CYCLES");
    int n = given && *given ? std::atoi(given) : 5000;
    return n > 0 ? n : 5000;
}

TEST(Soak, ThousandsOfCyclesLeaveNoDescriptorAndNoGrowth) {
    // The server's script picks the ending from the connection's number; refused cycles make
    // no connection, so it counts only the endings that reach it.
    std::atomic<int> served{0};
    ScriptedServer server([&](int& fd) {
        constexpr Ending reached[] = {Ending::closeFrame, Ending::reset, Ending::eofMidFrame,
                                      Ending::badHandshake};
        Ending ending = reached[served++ % 4];
        std::string request = pctest::readHTTPHead(fd);
        if (request.empty()) return;
        if (ending == Ending::badHandshake) {
            pctest::writeAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\nnope");
            return;
        }
        pctest::writeAll(fd, pctest::upgradeAnswer(request) + pctest::serverFrame(0x81, "soak"));
        switch (ending) {
            case Ending::closeFrame:
                pctest::writeAll(fd, pctest::serverFrame(0x88, pctest::closePayload(1000)));
                pctest::readClientFrame(fd);  // the client's reply
                break;
            case Ending::reset:
                pctest::closeWithReset(fd);
                break;
            case Ending::eofMidFrame:
                pctest::writeAll(fd, pctest::serverFrame(0x81, "hello").substr(0, 4));
                break;
            default: break;
        }
    });
    const std::string url = server.wsURL();
    const std::string refusedURL = "ws://127.0.0.1:" + std::to_string(pctest::freeLoopbackPort()) + "/ws";

    pc::StopRequest stop;
    pc::Waiter waiter(&stop);
    FILE* logFile = std::tmpfile();
    ASSERT_NE(logFile, nullptr);
    pc::Logger logger(fileno(logFile), pc::Waiter::plain());

    const int cycles = soakCycles();
    int messagesExpected = 0;
    auto runCycle = [&](int i) {
        Ending ending = endings[i % endings.size()];
        pc::Settings settings{.serverURL = ending == Ending::refused ? refusedURL : url, .token = "tok",
                              .clientName = "soak"};
        auto st = pc::connectAndRead(settings, waiter, logger);
        if (st) {
            ADD_FAILURE() << "cycle " << i << " ended without an error";
            return;
        }
        const std::string& text = st.error().text;
        switch (ending) {
            case Ending::closeFrame:
                ++messagesExpected;
                EXPECT_EQ(text, "websocket: close 1000 (normal)") << i;
                break;
            case Ending::reset:
                EXPECT_TRUE(text.ends_with("connection reset by peer")) << i << ": " << text;
                break;
            case Ending::eofMidFrame:
                ++messagesExpected;
                EXPECT_EQ(text, "websocket: close 1006 (abnormal closure): unexpected EOF") << i;
                break;
            case Ending::badHandshake:
                EXPECT_EQ(text, "websocket: bad handshake") << i;
                break;
            case Ending::refused:
                EXPECT_EQ(text, "dial tcp " + refusedURL.substr(5, refusedURL.size() - 8) +
                                    ": connect: connection refused")
                    << i;
                break;
        }
    };

    // A warm-up lets the allocator and the once-per-process values settle before the baseline.
    const int warmUp = 100;
    for (int i = 0; i < warmUp; ++i) runCycle(i);
    const int fdsBefore = openDescriptors();
    const size_t rssBefore = residentBytes();

    for (int i = warmUp; i < warmUp + cycles && !HasFailure(); ++i) runCycle(i);

    // The server closes its side after each script: wait for the last one to finish.
    int fdsAfter = openDescriptors();
    for (auto end = std::chrono::steady_clock::now() + 5s;
         fdsAfter > fdsBefore && std::chrono::steady_clock::now() < end; fdsAfter = openDescriptors())
        std::this_thread::sleep_for(10ms);
    const size_t rssAfter = residentBytes();
    EXPECT_LE(fdsAfter, fdsBefore);

    // Every pushed message that was sure to arrive was logged, once.
    std::fflush(logFile);
    std::rewind(logFile);
    int logged = 0;
    char line[512];
    while (std::fgets(line, sizeof line, logFile))
        if (std::string_view(line).ends_with("[soak] message: soak\n")) ++logged;
    std::fclose(logFile);
    EXPECT_GE(logged, messagesExpected);

    std::printf("%d cycles; descriptors %d -> %d; RSS %zu KiB -> %zu KiB\n", cycles, fdsBefore,
                fdsAfter, rssBefore / 1024, rssAfter / 1024);
    if (sanitized) {
        // ASan's quarantine keeps up to 256 MiB of freed blocks resident by design; in that
        // build LeakSanitizer is the check for what this one measures.
        return;
    }
    EXPECT_LT(rssAfter, rssBefore + 4 * 1024 * 1024) << rssBefore << " -> " << rssAfter;
}

}  // namespace
