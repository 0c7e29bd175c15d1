// Hostile peers: servers and proxies that send too much or nonsense. Each ends the connection
// with a clear error line, the client stays up, and its memory stays bounded.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "support/process.hpp"
#include "support/proxyfixture.hpp"
#include "support/scriptedserver.hpp"
#include "support/socketio.hpp"
#include "support/wsbytes.hpp"
#include "websocket/open.hpp"

namespace {

using namespace std::chrono_literals;
using pctest::ScriptedServer;

constexpr size_t MiB = 1024 * 1024;

using pctest::sanitized;

// Peak resident set of a running process, in bytes; 0 when it cannot be read.
size_t peakRSS(pid_t pid) { return pctest::statusBytes(pid, "VmHWM"); }

// The most a client may hold: `expected` for what it legitimately keeps, plus room for the
// program itself; more under ASan.
size_t rssBound(size_t expected) {
    size_t plain = expected + 48 * MiB;
    return sanitized ? 4 * plain + 128 * MiB : plain;
}

// Runs the client against `serverURL` (with `env` added), waits for its disconnect line,
// takes its peak memory, stops it with SIGTERM and checks that it exits cleanly.
struct Outcome {
    std::string output;
    size_t peak = 0;
};
Outcome runClient(const std::string& serverURL, const std::string& expectedLine,
                  std::vector<std::string> env = {}) {
    auto client = pctest::startClient(serverURL, "hostile", std::move(env));
    std::string line = "[hostile] disconnected: " + expectedLine;
    bool seen = client->waitForOutput(line, 90s);
    Outcome out;
    // Read while the process still runs: the peak of the whole run so far.
    out.peak = peakRSS(client->pid());
    client->signal(SIGTERM);
    auto status = client->wait(20s);
    out.output = client->output();
    EXPECT_TRUE(seen) << "no line \"" << line << "\" in:\n" << out.output;
    EXPECT_EQ(status, std::optional<int>(0)) << out.output;
    EXPECT_TRUE(out.output.ends_with("[hostile] exiting\n")) << out.output;
    EXPECT_GT(out.peak, 0u);
    std::printf("client peak RSS: %zu KiB\n", out.peak / 1024);
    return out;
}

// Accepts the handshake: reads the request and answers 101 (with `extra` header lines).
bool upgrade(int fd, std::string_view extra = {}) {
    std::string request = pctest::readHTTPHead(fd);
    if (request.empty()) return false;
    return pctest::writeAll(fd, pctest::upgradeAnswer(request, extra));
}

// The close code of the first close frame the client sends, or -1.
int clientCloseCode(int fd) {
    for (int i = 0; i < 16; ++i) {
        auto frame = pctest::readClientFrame(fd, 10s);
        if (!frame) return -1;
        if ((frame->byte0 & 0x0f) == 8) {
            if (frame->payload.size() < 2) return 1005;
            return static_cast<unsigned char>(frame->payload[0]) << 8 |
                   static_cast<unsigned char>(frame->payload[1]);
        }
    }
    return -1;
}

// The server's script may still be reading when the client has gone: wait for its verdict.
int awaited(const std::atomic<int>& value, std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (value.load() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    return value.load();
}


TEST(HostileServer, EndlessHandshakeHeaderBlock) {
    ScriptedServer server([](int& fd) {
        if (pctest::readHTTPHead(fd).empty()) return;
        std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
        pctest::writeAll(fd, "HTTP/1.1 101 Switching Protocols\r\n");
        // Until the client hangs up; a bounded count so a client that never does still ends.
        for (int i = 0; i < 100000 && pctest::writeAll(fd, line); ++i) {
        }
    });
    auto out = runClient(server.wsURL(),
                         "malformed HTTP response: status line and headers larger than 65536 bytes");
    EXPECT_LT(out.peak, rssBound(0)) << out.peak;
}

TEST(HostileServer, GarbageAfterTheUpgrade) {
    std::atomic<int> closeCode{0};
    ScriptedServer server([&](int& fd) {
        if (!upgrade(fd)) return;
        // 'G' = FIN 0, RSV1 1, opcode 7.
        pctest::writeAll(fd, "GET / HTTP/1.1\r\nHost: nonsense\r\n\r\n");
        closeCode = clientCloseCode(fd);
    });
    auto out = runClient(server.wsURL(), "websocket: RSV1 set, bad opcode 7");
    EXPECT_EQ(awaited(closeCode), 1002);
    EXPECT_LT(out.peak, rssBound(0)) << out.peak;
}

// The message limit, whether a frame announces too much or frames keep coming.
TEST(HostileServer, EndlessMessage) {
    struct Case {
        const char* name;
        bool oneHugeFrame;
        size_t legitimate;  // memory the client may use on the way
    };
    const Case cases[] = {
        {"a frame announcing 2^40 bytes", true, 0},
        {"continuation frames without end", false, pc::messageLimit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> closeCode{0};
        std::atomic<bool> done{false};
        ScriptedServer server([&](int& fd) {
            if (done || !upgrade(fd)) return;
            done = true;
            if (c.oneHugeFrame) {
                pctest::writeAll(fd, pctest::serverFrameHeader(0x02, uint64_t{1} << 40) + std::string(4096, 'x'));
            } else {
                std::string chunk = pctest::serverFrameHeader(0x02, MiB) + std::string(MiB, 'x');
                if (!pctest::writeAll(fd, chunk)) return;
                std::string continuation = pctest::serverFrameHeader(0x00, MiB);
                chunk.replace(0, continuation.size(), continuation);
                // 64 MiB is the limit; a few more frames than that, and the client must stop us.
                for (int i = 0; i < 80 && pctest::writeAll(fd, chunk); ++i) {
                }
            }
            closeCode = clientCloseCode(fd);
        });
        auto out = runClient(server.wsURL(), "websocket: read limit exceeded");
        EXPECT_EQ(awaited(closeCode), 1009);
        EXPECT_LT(out.peak, rssBound(c.legitimate)) << out.peak;
    }
}

// A raw DEFLATE stream of `size` zero bytes, sync-flushed, its 00 00 FF FF tail removed.
std::string deflatedZeros(size_t size) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string in(MiB, '\0'), out;
    char buf[64 * 1024];
    for (size_t done = 0; done < size; done += in.size()) {
        z.next_in = reinterpret_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(std::min(in.size(), size - done));
        bool last = done + in.size() >= size;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            deflate(&z, last ? Z_SYNC_FLUSH : Z_NO_FLUSH);
            out.append(buf, sizeof buf - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    EXPECT_TRUE(out.ends_with(pctest::bytes({0, 0, 0xff, 0xff})));
    out.resize(out.size() - 4);
    return out;
}

TEST(HostileServer, CompressedMessageInflatingPastTheLimit) {
    std::string bomb = deflatedZeros(pc::messageLimit + 16 * MiB);
    ASSERT_LT(bomb.size(), 1 * MiB);
    std::atomic<int> closeCode{0};
    ScriptedServer server([&](int& fd) {
        if (!upgrade(fd, "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; "
                         "client_no_context_takeover\r\n"))
            return;
        // RSV1 | binary, FIN.
        pctest::writeAll(fd, pctest::serverFrameHeader(0xc2, bomb.size()) + bomb);
        closeCode = clientCloseCode(fd);
    });
    auto out = runClient(server.wsURL(), "websocket: read limit exceeded");
    EXPECT_EQ(awaited(closeCode), 1009);
    EXPECT_LT(out.peak, rssBound(pc::messageLimit)) << out.peak;
}

TEST(HostileProxy, ConnectAnsweredWithEndlessHeaderBlock) {
    ScriptedServer proxy([](int& fd) {
        if (pctest::readHTTPHead(fd).empty()) return;
        pctest::writeAll(fd, "HTTP/1.1 200 Connection established\r\n");
        std::string line = "X-Filler: " + std::string(1000, 'p') + "\r\n";
        for (int i = 0; i < 100000 && pctest::writeAll(fd, line); ++i) {
        }
    });
    // The proxy never reaches push.test: nothing leaves the machine.
    auto out = runClient("ws://push.test/ws",
                         "malformed HTTP response: status line and headers larger than ",
                         {"HTTP_PROXY=http://127.0.0.1:" + std::to_string(proxy.port())});
    EXPECT_LT(out.peak, rssBound(0)) << out.peak;
}

TEST(HostileProxy, SOCKS5StopsMidReply) {
    ScriptedServer proxy([](int& fd) { pctest::socks5UntilMidReply(fd); });
    std::string address = "127.0.0.1:" + std::to_string(proxy.port());
    auto out = runClient("ws://push.test/ws",
                         "proxy: failed to read address from SOCKS5 proxy at " + address + ": unexpected EOF",
                         {"HTTP_PROXY=socks5://" + address});
    EXPECT_LT(out.peak, rssBound(0)) << out.peak;
}

TEST(HostileServer, TLSGarbageInsteadOfServerHello) {
    ScriptedServer server([](int& fd) {
        // Whatever the ClientHello holds, the answer is plain text.
        char hello[512];
        if (::recv(fd, hello, sizeof hello, 0) <= 0) return;
        pctest::writeAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        pctest::readUntilClosed(fd, 2000ms);
    });
    auto out = runClient("wss://127.0.0.1:" + std::to_string(server.port()) + "/ws",
                         "tls: the server did not answer with TLS");
    EXPECT_LT(out.peak, rssBound(0)) << out.peak;
}

}  // namespace
