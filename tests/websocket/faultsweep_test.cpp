// Every transport operation of an exchange failing in turn: the opening handshake, a CONNECT
// tunnel, a SOCKS5 exchange and a message with control frames. For each read N and each
// write N (until the exchange no longer reaches N) the failure must come up with the
// transport's own text, a transport the exchange owns must end closed, and nothing may be
// written after a close frame.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "http/url.hpp"
#include "proxy/connecttunnel.hpp"
#include "proxy/socks5.hpp"
#include "support/memorytransport.hpp"
#include "support/wsbytes.hpp"
#include "websocket/link.hpp"
#include "websocket/open.hpp"

namespace {

using pctest::MemoryTransport;

// ---------------------------------------------------------------------------------------
// The calls into the client, one adapter per exchange, and the transport they run on: the
// only lines that know the client's signatures. Each returns the exchange's failure, if any.

enum class Delivery { whole, oneByte };

struct Fault {
    int readAt = 0;   // 1-based; 0: none
    int writeAt = 0;
};

struct Faulty {
    std::unique_ptr<MemoryTransport> transport;
    std::string readText;   // what the failing read returns
    std::string writeText;  // what the failing write returns
};

Faulty faultyTransport(std::vector<std::string> input, Delivery delivery, Fault fault) {
    MemoryTransport::Options options;
    if (delivery == Delivery::oneByte) options.readSizes = {1};
    options.failReadAt = fault.readAt;
    options.failWriteAt = fault.writeAt;
    Faulty f{nullptr, options.readError.text, options.writeError.text};
    f.transport = std::make_unique<MemoryTransport>(std::move(input), std::move(options));
    return f;
}

const std::string handshakeKey = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string handshakeRequest =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8085\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: " + handshakeKey + "\r\nSec-WebSocket-Version: 13\r\n\r\n";

std::optional<pc::Error> openingHandshake(std::unique_ptr<pc::Transport> t) {
    auto link = pc::runHandshake(std::move(t), handshakeRequest, handshakeKey);
    if (!link) return link.error();
    return std::nullopt;
}

std::optional<pc::Error> connectTunnel(pc::Transport& t) {
    auto proxy = pc::parseURL("http://user:secret@127.0.0.1:3128");
    if (!proxy) return proxy.error();
    auto st = pc::connectHandshake(t, *proxy, pc::HostPort{"push.test", "8085"});
    if (!st) return st.error();
    return std::nullopt;
}

std::optional<pc::Error> socks5Exchange(pc::Transport& t) {
    auto st = pc::socks5Handshake(t, "127.0.0.1:1080", {"user", "secret"}, pc::HostPort{"push.test", "8085"});
    if (!st) return st.error();
    return std::nullopt;
}

// Reads until the link fails; the first failure.
std::optional<pc::Error> readMessages(std::unique_ptr<pc::Transport> t) {
    pc::Link link(std::move(t), pc::BufferedReader(), false);
    for (int i = 0; i < 16; ++i)
        if (auto m = link.read(); !m) return m.error();
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------

std::string frame(int byte0, std::string_view payload) {
    return pctest::serverFrame(static_cast<uint8_t>(byte0), payload);
}

std::string socks5Answers() {
    std::string bound = "proxy.test";
    return pctest::bytes({5, 2}) +                                  // user and password, please
           pctest::bytes({1, 0}) +                                  // authenticated
           pctest::bytes({5, 0, 0, 3, static_cast<int>(bound.size())}) +  // connected, bound to a name
           bound + pctest::bytes({0x1f, 0x95});
}

struct SweepCase {
    std::string name;
    std::vector<std::string> input;
    // Runs the exchange over the transport; owns it (and so closing it) when `owns` is set.
    std::function<std::optional<pc::Error>(std::unique_ptr<MemoryTransport>)> run;
    bool owns = false;
    // How a transport failure reads once the exchange has passed it up: with `wrapPrefix`
    // empty, exactly the transport's text; else that prefix, then ": " and the text.
    std::string wrapPrefix;
    std::string cleanError;      // the exchange's outcome without a fault (empty: success)
    bool writesFrames = false;   // what it writes is WebSocket client frames
};

std::vector<SweepCase> sweepCases() {
    return {
        {"OpeningHandshake", {pctest::upgradeAnswer(handshakeRequest)},
         [](std::unique_ptr<MemoryTransport> t) { return openingHandshake(std::move(t)); }, true, "", "", false},
        {"ConnectTunnel", {"HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\n"},
         [](std::unique_ptr<MemoryTransport> t) { return connectTunnel(*t); }, false, "", "", false},
        {"SOCKS5Exchange", {socks5Answers()},
         [](std::unique_ptr<MemoryTransport> t) { return socks5Exchange(*t); }, false,
         "proxy: failed to ", "", false},
        // A ping before the message and one inside it, then the server's close.
        {"MessageWithControlFrames",
         {frame(0x89, "before") + frame(0x01, "begun ") + frame(0x89, "inside") + frame(0x80, "ended") +
          frame(0x88, pctest::closePayload(1000))},
         [](std::unique_ptr<MemoryTransport> t) { return readMessages(std::move(t)); }, true, "",
         "websocket: close 1000 (normal)", true},
    };
}

struct Outcome {
    std::optional<pc::Error> error;
    MemoryTransport::Record seen;  // the transport after the exchange
    std::string injectedText;
};

Outcome runOnce(const SweepCase& c, Delivery delivery, Fault fault) {
    Faulty f = faultyTransport(c.input, delivery, fault);
    Outcome out;
    auto state = f.transport->state();
    out.injectedText = fault.readAt ? f.readText : f.writeText;
    out.error = c.run(std::move(f.transport));
    out.seen = MemoryTransport::snapshot(*state);
    return out;
}

bool carries(const SweepCase& c, const std::string& got, const std::string& injected) {
    if (c.wrapPrefix.empty()) return got == injected;
    return got.starts_with(c.wrapPrefix) && got.ends_with(": " + injected);
}

// The write call (1-based, failed calls counted) of each successful write.
std::vector<int> callNumbers(const MemoryTransport::Record& s, int failedAt) {
    std::vector<int> calls;
    for (int call = 1; call <= s.writeCalls; ++call)
        if (call != failedAt) calls.push_back(call);
    return calls;
}

// A close frame, once written, is the last write the exchange attempts.
void expectNothingAfterClose(const MemoryTransport::Record& s, int failedWriteAt) {
    auto calls = callNumbers(s, failedWriteAt);
    ASSERT_EQ(calls.size(), s.writes.size());
    for (size_t i = 0; i < s.writes.size(); ++i) {
        auto f = pctest::decodeClientFrame(s.writes[i]);
        if (!f || (f->byte0 & 0x0f) != 8) continue;
        EXPECT_EQ(calls[i], s.writeCalls) << "a write after the close frame";
    }
}

bool isCloseFrame(std::string_view bytes) {
    auto f = pctest::decodeClientFrame(bytes);
    return f && (f->byte0 & 0x0f) == 8;
}

using SweepParam = std::tuple<size_t, Delivery>;

class FaultSweep : public ::testing::TestWithParam<SweepParam> {};

TEST_P(FaultSweep, EveryOperationFailingInTurn) {
    const SweepCase c = sweepCases()[std::get<0>(GetParam())];
    const Delivery delivery = std::get<1>(GetParam());

    // Without a fault the exchange goes through, which fixes how many operations it makes.
    Outcome clean = runOnce(c, delivery, {});
    if (c.cleanError.empty()) {
        ASSERT_FALSE(clean.error) << clean.error->text;
    } else {
        ASSERT_TRUE(clean.error);
        ASSERT_EQ(clean.error->text, c.cleanError);
    }
    ASSERT_GE(clean.seen.reads, 1);
    ASSERT_GE(clean.seen.writeCalls, 1);

    for (bool reads : {true, false}) {
        int reached = 0;
        for (int n = 1;; ++n) {
            Fault fault = reads ? Fault{n, 0} : Fault{0, n};
            SCOPED_TRACE((reads ? "read " : "write ") + std::to_string(n));
            Outcome o = runOnce(c, delivery, fault);
            const MemoryTransport::Record& s = o.seen;
            if ((reads ? s.reads : s.writeCalls) < n) break;
            reached = n;

            // A close reply the link could not send leaves the server's close as the reason.
            bool closeReplyFailed = !reads && n <= static_cast<int>(clean.seen.writes.size()) &&
                                    c.writesFrames && isCloseFrame(clean.seen.writes[n - 1]);
            ASSERT_TRUE(o.error) << "the failure was swallowed";
            if (closeReplyFailed) {
                EXPECT_EQ(o.error->text, c.cleanError);
            } else {
                EXPECT_TRUE(carries(c, o.error->text, o.injectedText))
                    << "got \"" << o.error->text << "\", the transport said \"" << o.injectedText << "\"";
            }
            if (c.owns) {
                EXPECT_TRUE(s.closed) << "transport left open";
            }
            if (c.writesFrames) expectNothingAfterClose(s, reads ? 0 : n);
        }
        // Each operation of the clean run was failed once, and no later one exists.
        EXPECT_EQ(reached, reads ? clean.seen.reads : clean.seen.writeCalls)
            << (reads ? "reads" : "writes");
        std::cout << "[ sweep    ] " << c.name << (delivery == Delivery::whole ? " whole" : " one byte")
                  << ": " << (reads ? "reads" : "writes") << " 1.." << reached << "\n";
    }
}

INSTANTIATE_TEST_SUITE_P(Exchanges, FaultSweep,
                         ::testing::Combine(::testing::Range<size_t>(0, 4),
                                            ::testing::Values(Delivery::whole, Delivery::oneByte)),
                         [](const ::testing::TestParamInfo<SweepParam>& info) {
                             return sweepCases()[std::get<0>(info.param)].name +
                                    (std::get<1>(info.param) == Delivery::whole ? "Whole" : "OneByteReads");
                         });

}  // namespace
