// Opening a link: the handshake over an in-memory connection, then openLink against loopback
// servers. The handshake's pure pieces are tested in handshake_test.cpp.
#include "websocket/open.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/memorytransport.hpp"
#include "support/scriptedserver.hpp"
#include "support/socketio.hpp"
#include "support/wsbytes.hpp"

namespace {

using namespace std::chrono_literals;
using pctest::MemoryTransport;

// ---------------------------------------------------------------------------------------
// The handshake over an in-memory connection.

const std::string testKey = "dGhlIHNhbXBsZSBub25jZQ==";
// The status line and upgrade headers without the closing blank line, so each test can append
// "\r\n" alone or extra headers and then the blank line. The accept value here is the one
// runHandshake takes for testKey, as the successful handshake test shows.
const std::string goodAnswer =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";

// The outcome of one handshake run: the transport's record as it stood when runHandshake returned,
// and the link or its error. The link starts as a failure so that an unset result never reads as
// success.
struct Handshake {
    MemoryTransport::Record seen;  // the transport right after the handshake
    pc::Result<pc::Link> link = pc::fail("not run");
};

// Each string in chunks is offered to the client as a separate piece of input. With oneByte the
// transport's read sizes become {1}, the byte-by-byte variant the tests compare against whole
// reads. The 5 s deadline is set on the transport first, so the first test can check that a
// successful handshake clears it.
Handshake handshakeOver(std::vector<std::string> chunks, bool oneByte = false) {
    MemoryTransport::Options options;
    if (oneByte) options.readSizes = {1};
    auto transport = std::make_unique<MemoryTransport>(std::move(chunks), options);
    transport->setDeadline(pc::Deadline::after(5s));
    Handshake h;
    // The shared state is taken before the transport is moved into runHandshake, so the record can
    // still be read after the handshake owns, and perhaps closes, the transport.
    auto state = transport->state();
    h.link = pc::runHandshake(std::move(transport), "GET / HTTP/1.1\r\n\r\n", testKey);
    h.seen = MemoryTransport::snapshot(*state);
    return h;
}

// With no extension header in the answer, compression stays off. On success the deadlines set
// before the handshake must be cleared, or later reads on the link would still fail at the 5 s
// mark. The transport must also stay open.
TEST(RunHandshake, WritesTheRequestInOnePieceAndClearsDeadlines) {
    auto h = handshakeOver({goodAnswer + "\r\n"});
    ASSERT_TRUE(h.link) << h.link.error().text;
    EXPECT_EQ(h.seen.writes, std::vector<std::string>{"GET / HTTP/1.1\r\n\r\n"});
    EXPECT_FALSE(h.seen.readDeadline->isSet());
    EXPECT_FALSE(h.seen.writeDeadline->isSet());
    EXPECT_FALSE(h.link->compressionAccepted());
    EXPECT_FALSE(h.seen.closed);
}

// The frames share a chunk with the blank line that ends the head. The handshake must keep those
// bytes as the start of the frame stream, so both messages come back in order. This must hold
// whether the head arrives whole or one byte at a time.
TEST(RunHandshake, FirstFrameInTheSameChunkIsTheFirstMessage) {
    for (bool oneByte : {false, true}) {
        SCOPED_TRACE(oneByte);
        auto h = handshakeOver({goodAnswer + "\r\n" + pctest::serverFrame(0x81, "hello") +
                                pctest::serverFrame(0x81, "again")},
                               oneByte);
        ASSERT_TRUE(h.link) << h.link.error().text;
        auto first = h.link->read();
        ASSERT_TRUE(first) << first.error().text;
        EXPECT_EQ(first->payload, "hello");
        auto second = h.link->read();
        ASSERT_TRUE(second) << second.error().text;
        EXPECT_EQ(second->payload, "again");
    }
}

// Only an answer that carries both no-context-takeover parameters is accepted. With only the
// server parameter the open fails with its own error, not "bad handshake", and the transport is
// closed.
TEST(RunHandshake, CompressionAnswers) {
    auto both = handshakeOver({goodAnswer +
                               "Sec-WebSocket-Extensions: permessage-deflate; "
                               "server_no_context_takeover; client_no_context_takeover\r\n\r\n"});
    ASSERT_TRUE(both.link) << both.link.error().text;
    EXPECT_TRUE(both.link->compressionAccepted());

    auto one = handshakeOver(
        {goodAnswer + "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover\r\n\r\n"});
    ASSERT_FALSE(one.link);
    EXPECT_EQ(one.link.error().text, "websocket: invalid compression negotiation");
    EXPECT_TRUE(one.seen.closed);
}

// The body of a refusal is read as its framing says, never past it and never past 1024
// bytes; the server's further bytes (here 5000 of them after the body) stay unread.
TEST(RunHandshake, RejectedAnswerReadsAtMostALittleBody) {
    // Worked sizes: "1a" is 26 data bytes, so the whole chunked body is read. Content-Length 3 is
    // ignored when chunked coding is present. The bare-LF body is 1+1+2+1+1+1+1 = 8 bytes. "7d0"
    // announces 2000 bytes, so the 1024 cap stops the read. An unknown coding such as gzip is read
    // to the end, also up to 1024.
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    const std::string chunkedBody = "1a;name=value;quoted=\"a;b\"\r\nabcdefghijklmnopqrstuvwxyz\r\n"
                                    "3\r\nxyz\r\n0;last\r\nX-Trailer: t\r\n\r\n";
    struct Case {
        const char* name;
        std::string head;
        std::string body;  // sent as a chunk of its own
        size_t expected;   // body bytes the client may take from the connection
    };
    const std::string b5000(5000, 'b');
    const Case cases[] = {
        {"status200", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n", b5000, 1024},
        {"noLength", "HTTP/1.1 400 Bad Request\r\n\r\n", b5000, 1024},
        {"shortLength", "HTTP/1.1 403 Forbidden\r\nContent-Length: 10\r\n\r\n", b5000, 10},
        {"noBodyFor101", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", b5000, 0},
        {"noBodyFor204", "HTTP/1.1 204 No Content\r\n\r\n", b5000, 0},
        {"chunked", "HTTP/1.1 403 Forbidden\r\n" + chunked + "\r\n", chunkedBody, chunkedBody.size()},
        {"chunkedOverContentLength", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 3\r\n" + chunked + "\r\n",
         chunkedBody, chunkedBody.size()},
        {"chunkedBareLF", "HTTP/1.1 403 Forbidden\r\n" + chunked + "\r\n", "2\nok\n0\n\n", 8},
        {"chunkedPastTheLimit", "HTTP/1.1 403 Forbidden\r\n" + chunked + "\r\n",
         "7d0\r\n" + std::string(2000, 'c') + "\r\n0\r\n\r\n", 1024},
        // Five bytes of data, then something other than the line end: the drain ends there.
        {"chunkedMalformed", "HTTP/1.1 403 Forbidden\r\n" + chunked + "\r\n", "5\r\nhelloX", 9},
        {"otherCodingToTheEnd", "HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: gzip\r\n\r\n", b5000, 1024},
    };
    for (bool oneByte : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (oneByte ? "/byteByByte" : "/whole"));
            // The extra 5000 bytes after the body make any over-read show up in bytesRead, which
            // must equal the head plus exactly the expected body bytes.
            auto h = handshakeOver({c.head, c.body, b5000}, oneByte);
            ASSERT_FALSE(h.link);
            EXPECT_EQ(h.link.error().text, "websocket: bad handshake");
            // For the malformed case: "5\r\n" is 3 bytes, "hello" is 5 and the stray X is 1,
            // giving 9. The X is read, fails to be a line end, and the drain stops there.
            EXPECT_EQ(h.seen.bytesRead, c.head.size() + c.expected);
            EXPECT_TRUE(h.seen.closed);
        }
    }
}

// The 600 body bytes that arrived with the head count toward the 1024 cap, so only 424 more are
// taken from the next chunk. The total is the head plus 1024, not the head plus 600 plus 1024.
TEST(RunHandshake, BodyBytesThatCameWithTheHeadCountFirst) {
    auto h = handshakeOver({"HTTP/1.1 200 OK\r\n\r\n" + std::string(600, 'b'), std::string(5000, 'b')});
    ASSERT_FALSE(h.link);
    EXPECT_EQ(h.seen.bytesRead, std::string("HTTP/1.1 200 OK\r\n\r\n").size() + 1024);
}

// One run fails on the first write and one on the first read. The transport's own error text must
// come back unchanged, and the transport must be closed either way.
TEST(RunHandshake, ConnectionErrorsPassUnchanged) {
    MemoryTransport::Options failWrite;
    failWrite.failWriteAt = 1;
    MemoryTransport::Options failRead;
    failRead.failReadAt = 1;
    for (const auto& options : {failWrite, failRead}) {
        auto transport = std::make_unique<MemoryTransport>(std::vector<std::string>{goodAnswer}, options);
        auto state = transport->state();
        auto link = pc::runHandshake(std::move(transport), "GET / HTTP/1.1\r\n\r\n", testKey);
        ASSERT_FALSE(link);
        // Which error is expected follows from which option set is active: the write error when
        // failWriteAt is nonzero, otherwise the read error.
        EXPECT_EQ(link.error().text,
                  options.failWriteAt ? options.writeError.text : options.readError.text);
        EXPECT_TRUE(MemoryTransport::snapshot(*state).closed);
    }
}

// ---------------------------------------------------------------------------------------
// openLink against loopback servers.

// Heads of the requests a scripted server has seen.
class Requests {
public:
    // The mutex orders add calls from the server's handler against heads calls made by the test.
    void add(std::string head) {
        std::lock_guard lock(mutex_);
        heads_.push_back(std::move(head));
    }
    // Returns a copy taken under the lock, so the caller can iterate it while the handler keeps
    // adding.
    std::vector<std::string> heads() {
        std::lock_guard lock(mutex_);
        return heads_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> heads_;
};

// A server that answers every request with `answer(request)` and then waits for the close.
std::unique_ptr<pctest::ScriptedServer> answeringServer(
    Requests& requests, std::function<std::string(const std::string&)> answer,
    const char* host = "127.0.0.1") {
    // requests is captured by reference, so it must outlive the server; answer is captured by
    // value. After answering, the handler reads until the client closes, waiting at most 10 s. The
    // connection therefore stays open and the client decides when it ends.
    return std::make_unique<pctest::ScriptedServer>(
        [&requests, answer](int& fd) {
            std::string head = pctest::readHTTPHead(fd);
            requests.add(head);
            pctest::writeAll(fd, answer(head));
            pctest::readUntilClosed(fd, 10s);
        },
        host);
}

// A URL the test knows to be well formed, parsed as the cycle hands it to the open.
pc::URL parsed(std::string_view text) {
    // A parse failure is recorded as a test failure, and a default URL is returned so the test can
    // continue to its own assertions.
    auto u = pc::parseURL(text);
    EXPECT_TRUE(u) << text;
    return u.value_or(pc::URL{});
}

// The default path carries a query, so tests also check that the query reaches the request line.
std::string urlFor(int port, std::string_view rest = "/ws?a=1") {
    return "ws://127.0.0.1:" + std::to_string(port) + std::string(rest);
}

// Two opens must send byte-identical heads apart from the key, with the headers in exactly this
// order. Each key is 24 characters, and the set of two keys must have two members, so no key is
// reused. PRINTER_CLIENT_VERSION is pasted in as a string literal.
TEST(OpenLink, RequestBytesAndFreshKeys) {
    Requests requests;
    auto server = answeringServer(requests, [](const std::string& h) { return pctest::upgradeAnswer(h); });
    for (int i = 0; i < 2; ++i) {
        auto link = pc::openLink(parsed(urlFor(server->port())), pc::handshakeTimeLimit, pc::Waiter::plain());
        ASSERT_TRUE(link) << link.error().text;
    }
    auto heads = requests.heads();
    ASSERT_EQ(heads.size(), 2u);
    std::set<std::string> keys;
    for (const auto& head : heads) {
        std::string key = pctest::headerValue(head, "Sec-WebSocket-Key");
        ASSERT_EQ(key.size(), 24u);
        keys.insert(key);
        EXPECT_EQ(head, "GET /ws?a=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                            "\r\nUser-Agent: printer-client/" PRINTER_CLIENT_VERSION
                            "\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                            "\r\nSec-WebSocket-Version: 13\r\nUpgrade: websocket\r\n\r\n");
    }
    EXPECT_EQ(keys.size(), 2u);
}

// For an IPv6 literal the Host header keeps the brackets around the address, followed by the port.
TEST(OpenLink, IPv6Literal) {
    Requests requests;
    auto server = answeringServer(requests, [](const std::string& h) { return pctest::upgradeAnswer(h); }, "::1");
    auto link = pc::openLink(parsed("ws://[::1]:" + std::to_string(server->port()) + "/"), pc::handshakeTimeLimit, pc::Waiter::plain());
    ASSERT_TRUE(link) << link.error().text;
    ASSERT_EQ(requests.heads().size(), 1u);
    EXPECT_EQ(pctest::headerValue(requests.heads()[0], "Host"), "[::1]:" + std::to_string(server->port()));
}

// Passing cases show that header names and the Upgrade value match without regard to case, that
// Connection may be a list containing Upgrade, and that spaces around the accept value are
// trimmed. wrongAccept fails because openLink sends a fresh key each time. secondAcceptIgnored
// fails because only the first accept header counts.
TEST(OpenLink, AnswerChecks) {
    auto accept = [](const std::string& h) { return pctest::acceptFor(pctest::headerValue(h, "Sec-WebSocket-Key")); };
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> answer;
        bool opens;
    };
    const Case cases[] = {
        {"plain", [](const std::string& h) { return pctest::upgradeAnswer(h); }, true},
        {"keepAliveUpgradeAndSmallNames",
         [&](const std::string& h) {
             return "HTTP/1.1 101 Switching Protocols\r\nconnection: keep-alive, Upgrade\r\n"
                    "upgrade: WebSocket\r\nsec-websocket-accept:  " + accept(h) + " \r\n\r\n";
         },
         true},
        {"wrongAccept",
         [](const std::string&) {
             return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
         },
         false},
        {"status200",
         [&](const std::string& h) {
             return "HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " + accept(h) + "\r\nContent-Length: 0\r\n\r\n";
         },
         false},
        {"noUpgrade",
         [&](const std::string& h) {
             return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " + accept(h) + "\r\n\r\n";
         },
         false},
        {"noConnection",
         [&](const std::string& h) {
             return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Accept: " + accept(h) + "\r\n\r\n";
         },
         false},
        {"upgradeWithParameter",
         [&](const std::string& h) {
             return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade;x\r\n"
                    "Sec-WebSocket-Accept: " + accept(h) + "\r\n\r\n";
         },
         false},
        {"secondAcceptIgnored",
         [&](const std::string& h) {
             return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: wrong\r\nSec-WebSocket-Accept: " + accept(h) + "\r\n\r\n";
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Requests requests;
        auto server = answeringServer(requests, c.answer);
        auto link = pc::openLink(parsed(urlFor(server->port())), 10s, pc::Waiter::plain());
        if (c.opens) {
            EXPECT_TRUE(link) << link.error().text;
        } else {
            ASSERT_FALSE(link);
            EXPECT_EQ(link.error().text, "websocket: bad handshake");
        }
    }
}

// Here the frame comes in the same server write as the answer, over a real socket instead of the
// in-memory transport.
TEST(OpenLink, FirstFrameInTheSameSegmentAsTheAnswer) {
    Requests requests;
    auto server = answeringServer(requests, [](const std::string& h) {
        return pctest::upgradeAnswer(h) + pctest::serverFrame(0x81, "hello");
    });
    auto link = pc::openLink(parsed(urlFor(server->port())), pc::handshakeTimeLimit, pc::Waiter::plain());
    ASSERT_TRUE(link) << link.error().text;
    auto message = link->read();
    ASSERT_TRUE(message) << message.error().text;
    EXPECT_EQ(message->payload, "hello");
}

// The same rule as the in-memory compression test, checked through openLink with the extension
// header placed before the blank line.
TEST(OpenLink, CompressionAnswers) {
    struct Case {
        const char* extensions;
        bool opens;
    };
    const Case cases[] = {
        {"Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; client_no_context_takeover\r\n", true},
        {"Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extensions);
        Requests requests;
        std::string extra = c.extensions;
        auto server = answeringServer(requests, [extra](const std::string& h) { return pctest::upgradeAnswer(h, extra); });
        auto link = pc::openLink(parsed(urlFor(server->port())), 10s, pc::Waiter::plain());
        if (c.opens) {
            ASSERT_TRUE(link) << link.error().text;
            EXPECT_TRUE(link->compressionAccepted());
        } else {
            ASSERT_FALSE(link);
            EXPECT_EQ(link.error().text, "websocket: invalid compression negotiation");
        }
    }
}

// The client can only finish in time by stopping at its 1024-byte cap, since 1500 of the promised
// 5000 bytes never become 5000.
TEST(OpenLink, RejectedAnswerDoesNotWaitForTheWholeBody) {
    // The server promises 5000 body bytes, sends 1500 and then only waits for the close: a
    // client that wanted the whole body would still be waiting when the server gives up.
    std::promise<bool> closed;
    auto sawClose = closed.get_future();
    pctest::ScriptedServer server([&](int& fd) {
        pctest::readHTTPHead(fd);
        pctest::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(1500, 'b'));
        pollfd p{fd, POLLIN, 0};
        char c;
        // True only if the socket turns readable within 10 s and recv returns 0 or an error,
        // meaning the client closed its end. Plain data from the client or a silent wait gives
        // false.
        closed.set_value(::poll(&p, 1, 10000) == 1 && ::recv(fd, &c, 1, 0) <= 0);
    });
    auto link = pc::openLink(parsed(urlFor(server.port())), 30s, pc::Waiter::plain());
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().text, "websocket: bad handshake");
    ASSERT_EQ(sawClose.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(sawClose.get());
}

// A refusal as web frameworks send it, with the connection kept open: the open ends as soon
// as the body is complete (or past 1024 bytes, or unreadable), not at the time limit.
TEST(OpenLink, RefusalEndsWithItsBody) {
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    const std::string body = "1f;charset=utf-8\r\n{\"error\":\"token not accepted\"}\r\n"
                             "0\r\nX-Request-Id: 42\r\n\r\n";
    struct Case {
        const char* name;
        std::string answer;
        bool trickle = false;    // a byte at a time
        bool endStream = false;  // the server ends its side after the answer
    };
    const Case cases[] = {
        {"chunked, whole", "HTTP/1.1 403 Forbidden\r\n" + chunked + "\r\n" + body},
        {"chunked, trickled", "HTTP/1.1 401 Unauthorized\r\n" + chunked + "\r\n" + body, true},
        {"chunked, past the limit",
         "HTTP/1.1 403 Forbidden\r\n" + chunked + "\r\n800\r\n" + std::string(2048, 'c') + "\r\n0\r\n\r\n"},
        {"chunked, malformed", "HTTP/1.1 403 Forbidden\r\n" + chunked + "\r\nnot a chunk size\r\n"},
        {"Content-Length", "HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nforbidden"},
        {"no framing, to the end of the stream", "HTTP/1.1 403 Forbidden\r\n\r\nforbidden", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<bool> closed;
        auto sawClose = closed.get_future();
        pctest::ScriptedServer server([&](int& fd) {
            pctest::readHTTPHead(fd);
            int one = 1;
            // Nagle's algorithm is turned off so that trickled single bytes are not coalesced into
            // one segment.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (c.trickle) {
                for (char ch : c.answer) {
                    pctest::writeAll(fd, std::string_view(&ch, 1));
                    std::this_thread::sleep_for(2ms);  // pacing, so the bytes arrive apart
                }
            } else {
                pctest::writeAll(fd, c.answer);
            }
            // Sends end of stream while still letting the server see the client's close. This is
            // the only way the no-framing case has a body end.
            if (c.endStream) shutdown(fd, SHUT_WR);
            // Then only wait for the client to close; well before its time limit.
            pollfd p{fd, POLLIN, 0};
            char ch;
            // 8 s is well under the client's 15 s limit. A true result means the body framing, not
            // the time limit, ended the open.
            closed.set_value(::poll(&p, 1, 8000) == 1 && ::recv(fd, &ch, 1, 0) <= 0);
        });
        auto link = pc::openLink(parsed(urlFor(server.port())), 15s, pc::Waiter::plain());
        ASSERT_FALSE(link);
        EXPECT_EQ(link.error().text, "websocket: bad handshake");
        ASSERT_EQ(sawClose.wait_for(20s), std::future_status::ready);
        EXPECT_TRUE(sawClose.get()) << "the client was still reading when the server gave up";
    }
}

// The empty answer leaves the server silent while it waits for the close. The 300 ms limit then
// fails the read with a message naming the local and then the remote address.
TEST(OpenLink, SilentServerRunsIntoTheTimeLimit) {
    Requests requests;
    auto server = answeringServer(requests, [](const std::string&) { return std::string(); });
    auto link = pc::openLink(parsed(urlFor(server->port())), 300ms, pc::Waiter::plain());
    ASSERT_FALSE(link);
    EXPECT_TRUE(link.error().text.starts_with("read tcp 127.0.0.1:")) << link.error().text;
    EXPECT_TRUE(link.error().text.ends_with("127.0.0.1:" + std::to_string(server->port()) + ": i/o timeout"))
        << link.error().text;
}

// Non-websocket schemes and URLs with user information are refused before any dial, whether the
// scheme is ws or wss. A connection count of 1 after the one good URL proves none of them reached
// the server.
TEST(OpenLink, MalformedURLsTouchNoNetwork) {
    Requests requests;
    auto server = answeringServer(requests, [](const std::string& h) { return pctest::upgradeAnswer(h); });
    std::string port = std::to_string(server->port());
    for (std::string url : {"http://127.0.0.1:" + port + "/", "https://127.0.0.1:" + port + "/",
                            "ws://user@127.0.0.1:" + port + "/", "ws://user:pw@127.0.0.1:" + port + "/",
                            "wss://:@127.0.0.1:" + port + "/"}) {
        SCOPED_TRACE(url);
        auto link = pc::openLink(parsed(url), pc::handshakeTimeLimit, pc::Waiter::plain());
        ASSERT_FALSE(link);
        EXPECT_EQ(link.error().text, "malformed ws or wss URL");
    }
    // A good URL afterwards is the first connection the server ever sees.
    ASSERT_TRUE(pc::openLink(parsed(urlFor(server->port())), pc::handshakeTimeLimit, pc::Waiter::plain()));
    EXPECT_EQ(server->connections(), 1);
}

// The scheme matches without regard to case.
TEST(OpenLink, CapitalSchemeIsWS) {
    Requests requests;
    auto server = answeringServer(requests, [](const std::string& h) { return pctest::upgradeAnswer(h); });
    auto link = pc::openLink(parsed("WS://127.0.0.1:" + std::to_string(server->port()) + "/"), pc::handshakeTimeLimit, pc::Waiter::plain());
    EXPECT_TRUE(link) << link.error().text;
}

// The port comes from freeLoopbackPort, and the expected text shows nothing is listening on it.
// The error names the dial, the address and the refusal.
TEST(OpenLink, RefusedConnection) {
    int port = pctest::freeLoopbackPort();
    auto link = pc::openLink(parsed(urlFor(port)), pc::handshakeTimeLimit, pc::Waiter::plain());
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().text, "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

// The answer lacks its closing blank line, and the handler returns without waiting. The expected
// "unexpected EOF" shows the client reads the stream's end mid-head as that error.
TEST(OpenLink, ShortAnswerIsUnexpectedEOF) {
    pctest::ScriptedServer server([](int& fd) {
        pctest::readHTTPHead(fd);
        pctest::writeAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n");
    });
    auto link = pc::openLink(parsed(urlFor(server.port())), 10s, pc::Waiter::plain());
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().text, "unexpected EOF");
}

// A server that accepts and never answers: the open's time limit ends it.
TEST(HostileServer, AcceptsAndNeverAnswers) {
    // Set by the test once the open returns, so the handler can stop holding the connection early.
    std::atomic<bool> quit{false};
    pctest::ScriptedServer server([&](int& fd) {
        // Hold the connection, reading nothing, until the client goes or the test ends.
        pollfd p{fd, POLLRDHUP, 0};
        // At most 200 polls of 50 ms each, about 10 s. POLLRDHUP ends the wait as soon as the
        // client hangs up.
        for (int i = 0; i < 200 && !quit; ++i) {
            if (::poll(&p, 1, 50) > 0) break;
        }
    });
    auto start = std::chrono::steady_clock::now();
    auto link = pc::openLink(parsed(urlFor(server.port(), "/ws")), 300ms, pc::Waiter::plain());
    auto took = std::chrono::steady_clock::now() - start;
    quit = true;
    ASSERT_FALSE(link.has_value());
    // The failure must be classed as a timeout, not just carry timeout wording in its text.
    EXPECT_TRUE(link.error().is(pc::ErrorKind::timeout)) << link.error().text;
    EXPECT_NE(link.error().text.find("i/o timeout"), std::string::npos) << link.error().text;
    // Not a timing assertion: only that the limit, not the default 45 s, ended the wait.
    EXPECT_LT(took, 30s);
}

}  // namespace
