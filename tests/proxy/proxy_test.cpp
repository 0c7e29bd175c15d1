// Proxy tunnels: SOCKS5 bytes over an in-memory stream, CONNECT and SOCKS5 against scripted
// proxies on loopback.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "proxy/proxy.hpp"
#include "proxy/socks5.hpp"
#include "support/memorytransport.hpp"
#include "support/proxyfixture.hpp"
#include "support/scriptedserver.hpp"
#include "support/socketio.hpp"
#include "support/wsbytes.hpp"

namespace {

using namespace std::chrono_literals;
using pctest::bytes;
using pctest::expectPingPong;
using pctest::pongScript;
using pctest::proxyURL;
using pctest::ScriptedServer;

// --- the SOCKS5 exchange over an in-memory transport ----------------------------------------

// The error a scripted read or write fails with.
const pc::Error injected =
    pc::networkError("read", "127.0.0.1:1->127.0.0.1:2", "i/o timeout", pc::ErrorKind::timeout);

// Hands out `chunks` one by one (never more than asked for), then "EOF"; fails the n-th write
// or read with `injected` when told to.
pctest::MemoryTransport scriptedProxy(std::vector<std::string> chunks, int failWriteAt = 0,
                                      int failReadAt = 0) {
    pctest::MemoryTransport::Options options;
    options.failWriteAt = failWriteAt;
    options.writeError = injected;
    options.failReadAt = failReadAt;
    options.readError = injected;
    return pctest::MemoryTransport(std::move(chunks), options);
}

const std::string P = "proxy.test:1080";
const std::string greetNoAuth = bytes({5, 1, 0});
const std::string greetAuth = bytes({5, 2, 0, 2});
const std::string pickNone = bytes({5, 0});
const std::string pickAuth = bytes({5, 2});
const std::string authOK = bytes({1, 0});
const std::string replyOK4 = bytes({5, 0, 0, 1, 10, 0, 0, 9, 0x1f, 0x90});

// CONNECT to push.example:80, as a name.
std::string requestFor(std::string_view name, int port) {
    std::string s = bytes({5, 1, 0, 3, static_cast<int>(name.size())});
    s += name;
    s += bytes({port >> 8, port & 0xff});
    return s;
}

struct SOCKSCase {
    const char* name;
    pc::SOCKS5Credentials credentials;
    std::string host;
    std::string port;
    std::vector<std::string> proxySends;
    std::string wantWritten;
    std::string wantError;  // empty: success
    int failWriteAt = 0;
    int failReadAt = 0;
};

class SOCKSExchange : public ::testing::TestWithParam<SOCKSCase> {};

TEST_P(SOCKSExchange, BytesAndTexts) {
    const SOCKSCase& c = GetParam();
    auto input = c.proxySends;
    // Tunnelled bytes right behind the reply must stay unread: every read takes only its own.
    if (c.wantError.empty()) input.push_back("tunnelled");
    auto stream = scriptedProxy(input, c.failWriteAt, c.failReadAt);
    auto got = pc::socks5Handshake(stream, P, c.credentials, {c.host, c.port});
    EXPECT_EQ(stream.written(), c.wantWritten);
    if (c.wantError.empty()) {
        EXPECT_TRUE(got) << got.error().text;
        EXPECT_EQ(stream.unread(), std::string("tunnelled").size());
    } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text, c.wantError);
    }
}

const std::string longName(256, 'a');
const std::string longestName(255, 'b');

INSTANTIATE_TEST_SUITE_P(
    Steps, SOCKSExchange,
    ::testing::Values(
        SOCKSCase{"name_no_auth", {}, "push.example", "80", {pickNone, replyOK4},
                  greetNoAuth + requestFor("push.example", 80), ""},
        SOCKSCase{"ipv4_with_auth", {"user", "secret"}, "10.1.2.3", "8085",
                  {pickAuth, authOK, replyOK4},
                  greetAuth + bytes({1, 4}) + "user" + bytes({6}) + "secret" +
                      bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x1f, 0x95}),
                  ""},
        SOCKSCase{"offered_auth_but_proxy_picks_none", {"user", "secret"}, "push.example", "443",
                  {pickNone, replyOK4}, greetAuth + requestFor("push.example", 443), ""},
        SOCKSCase{"ipv6_literal", {}, "2001:db8::7", "65535", {pickNone, replyOK4},
                  greetNoAuth + bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0, 0, 7, 0xff, 0xff}),
                  ""},
        SOCKSCase{"ipv4_mapped_goes_as_ipv4", {}, "::ffff:10.1.2.3", "1", {pickNone, replyOK4},
                  greetNoAuth + bytes({5, 1, 0, 1, 10, 1, 2, 3, 0, 1}), ""},
        SOCKSCase{"longest_name", {}, longestName, "80", {pickNone, replyOK4},
                  greetNoAuth + requestFor(longestName, 80), ""},
        // Greeting offers authentication only for a user of 1..255 bytes and a password <= 255.
        SOCKSCase{"empty_user_no_auth_offered", {"", "secret"}, "push.example", "80",
                  {pickNone, replyOK4}, greetNoAuth + requestFor("push.example", 80), ""},
        SOCKSCase{"long_user_no_auth_offered", {std::string(256, 'u'), "p"}, "push.example", "80",
                  {pickNone, replyOK4}, greetNoAuth + requestFor("push.example", 80), ""},
        SOCKSCase{"long_password_no_auth_offered", {"u", std::string(256, 'p')}, "push.example",
                  "80", {pickNone, replyOK4}, greetNoAuth + requestFor("push.example", 80), ""},
        SOCKSCase{"empty_password_with_auth", {"u", ""}, "push.example", "80",
                  {pickAuth, authOK, replyOK4},
                  greetAuth + bytes({1, 1, 'u', 0}) + requestFor("push.example", 80), ""},
        // The bound address is read to its end whatever its type, and dropped.
        SOCKSCase{"bound_name", {}, "push.example", "80",
                  {pickNone, bytes({5, 0, 0, 3, 5}) + "relay" + bytes({0, 80})},
                  greetNoAuth + requestFor("push.example", 80), ""},
        SOCKSCase{"bound_empty_name", {}, "push.example", "80",
                  {pickNone, bytes({5, 0, 0, 3, 0, 0, 80})},
                  greetNoAuth + requestFor("push.example", 80), ""},
        SOCKSCase{"bound_ipv6_in_pieces", {}, "push.example", "80",
                  {pickNone, bytes({5, 0}), bytes({0, 4, 0xfe, 0x80, 0, 0, 0, 0, 0}),
                   bytes({0, 0, 0, 0, 0, 0, 0, 0, 1, 0}), bytes({80})},
                  greetNoAuth + requestFor("push.example", 80), ""},
        SOCKSCase{"bound_unknown_type", {}, "push.example", "80", {pickNone, bytes({5, 0, 0, 9})},
                  greetNoAuth + requestFor("push.example", 80),
                  "proxy: got unknown address type 9 from SOCKS5 proxy at " + P},
        // Port checks come before any byte is written.
        SOCKSCase{"port_not_a_number", {}, "push.example", "http", {}, "",
                  "proxy: failed to parse port number: http"},
        SOCKSCase{"port_empty", {}, "push.example", "", {}, "", "proxy: failed to parse port number: "},
        SOCKSCase{"port_zero", {}, "push.example", "0", {}, "", "proxy: port number out of range: 0"},
        SOCKSCase{"port_too_big", {}, "push.example", "65536", {}, "",
                  "proxy: port number out of range: 65536"},
        SOCKSCase{"port_huge", {}, "push.example", "99999999999999999999999", {}, "",
                  "proxy: port number out of range: 99999999999999999999999"},
        SOCKSCase{"name_too_long", {}, longName, "80", {pickNone}, greetNoAuth,
                  "proxy: destination host name too long: " + longName},
        // Greeting answer.
        SOCKSCase{"greeting_closed", {}, "push.example", "80", {}, greetNoAuth,
                  "proxy: failed to read greeting from SOCKS5 proxy at " + P + ": EOF"},
        SOCKSCase{"greeting_cut", {}, "push.example", "80", {bytes({5})}, greetNoAuth,
                  "proxy: failed to read greeting from SOCKS5 proxy at " + P + ": unexpected EOF"},
        SOCKSCase{"greeting_not_written", {}, "push.example", "80", {pickNone}, "",
                  "proxy: failed to write greeting to SOCKS5 proxy at " + P +
                      ": read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout",
                  1},
        SOCKSCase{"greeting_read_error", {}, "push.example", "80", {pickNone}, greetNoAuth,
                  "proxy: failed to read greeting from SOCKS5 proxy at " + P +
                      ": read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout",
                  0, 1},
        SOCKSCase{"wrong_version", {}, "push.example", "80", {bytes({4, 0})}, greetNoAuth,
                  "proxy: SOCKS5 proxy at " + P + " has unexpected version 4"},
        SOCKSCase{"no_acceptable_method", {"u", "p"}, "push.example", "80", {bytes({5, 255})},
                  greetAuth, "proxy: SOCKS5 proxy at " + P + " requires authentication"},
        // Authentication.
        SOCKSCase{"auth_rejected", {"u", "p"}, "push.example", "80", {pickAuth, bytes({1, 1})},
                  greetAuth + bytes({1, 1, 'u', 1, 'p'}),
                  "proxy: SOCKS5 proxy at " + P + " rejected username/password"},
        SOCKSCase{"auth_reply_version_ignored", {"u", "p"}, "push.example", "80",
                  {pickAuth, bytes({9, 0}), replyOK4},
                  greetAuth + bytes({1, 1, 'u', 1, 'p'}) + requestFor("push.example", 80), ""},
        SOCKSCase{"auth_not_written", {"u", "p"}, "push.example", "80", {pickAuth}, greetAuth,
                  "proxy: failed to write authentication request to SOCKS5 proxy at " + P +
                      ": read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout",
                  2},
        SOCKSCase{"auth_reply_closed", {"u", "p"}, "push.example", "80", {pickAuth},
                  greetAuth + bytes({1, 1, 'u', 1, 'p'}),
                  "proxy: failed to read authentication reply from SOCKS5 proxy at " + P + ": EOF"},
        SOCKSCase{"auth_reply_cut", {"u", "p"}, "push.example", "80", {pickAuth, bytes({1})},
                  greetAuth + bytes({1, 1, 'u', 1, 'p'}),
                  "proxy: failed to read authentication reply from SOCKS5 proxy at " + P +
                      ": unexpected EOF"},
        // Connect request and reply.
        SOCKSCase{"request_not_written", {}, "push.example", "80", {pickNone}, greetNoAuth,
                  "proxy: failed to write connect request to SOCKS5 proxy at " + P +
                      ": read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout",
                  2},
        SOCKSCase{"reply_closed", {}, "push.example", "80", {pickNone},
                  greetNoAuth + requestFor("push.example", 80),
                  "proxy: failed to read connect reply from SOCKS5 proxy at " + P + ": EOF"},
        SOCKSCase{"reply_cut", {}, "push.example", "80", {pickNone, bytes({5, 0, 0})},
                  greetNoAuth + requestFor("push.example", 80),
                  "proxy: failed to read connect reply from SOCKS5 proxy at " + P + ": unexpected EOF"},
        SOCKSCase{"reply_refused", {}, "push.example", "80", {pickNone, bytes({5, 5, 0, 1})},
                  greetNoAuth + requestFor("push.example", 80),
                  "proxy: SOCKS5 proxy at " + P + " failed to connect: connection refused"},
        SOCKSCase{"domain_length_closed", {}, "push.example", "80", {pickNone, bytes({5, 0, 0, 3})},
                  greetNoAuth + requestFor("push.example", 80),
                  "proxy: failed to read domain length from SOCKS5 proxy at " + P + ": EOF"},
        SOCKSCase{"address_closed", {}, "push.example", "80", {pickNone, bytes({5, 0, 0, 1})},
                  greetNoAuth + requestFor("push.example", 80),
                  "proxy: failed to read address from SOCKS5 proxy at " + P + ": EOF"},
        SOCKSCase{"address_cut", {}, "push.example", "80", {pickNone, bytes({5, 0, 0, 4, 1, 2})},
                  greetNoAuth + requestFor("push.example", 80),
                  "proxy: failed to read address from SOCKS5 proxy at " + P + ": unexpected EOF"},
        SOCKSCase{"port_closed", {}, "push.example", "80", {pickNone, bytes({5, 0, 0, 1, 1, 2, 3, 4})},
                  greetNoAuth + requestFor("push.example", 80),
                  "proxy: failed to read port from SOCKS5 proxy at " + P + ": EOF"},
        SOCKSCase{"port_cut", {}, "push.example", "80", {pickNone, bytes({5, 0, 0, 1, 1, 2, 3, 4, 0})},
                  greetNoAuth + requestFor("push.example", 80),
                  "proxy: failed to read port from SOCKS5 proxy at " + P + ": unexpected EOF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SOCKSReplies, EveryReplyByteHasItsText) {
    const std::pair<int, const char*> table[] = {
        {1, "general failure"},      {2, "connection forbidden"},  {3, "network unreachable"},
        {4, "host unreachable"},     {5, "connection refused"},    {6, "TTL expired"},
        {7, "command not supported"}, {8, "address type not supported"}, {9, "unknown error"},
        {200, "unknown error"},      {255, "unknown error"}};
    for (auto [reply, text] : table) {
        auto stream = scriptedProxy({pickNone, bytes({5, reply, 0, 1})});
        auto got = pc::socks5Handshake(stream, P, {}, {"push.example", "80"});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text, "proxy: SOCKS5 proxy at " + P + " failed to connect: " + text);
    }
}

// --- tunnels against scripted proxies -----------------------------------------------------

std::string ua() { return "User-Agent: printer-client/" PRINTER_CLIENT_VERSION "\r\n"; }

struct ConnectCase {
    const char* name;
    std::string proxy;  // with "PORT" standing for the scripted proxy's port
    std::string host;
    std::string port;
    std::string wantRequest;
};

class ConnectRequest : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectRequest, ExactBytesThenTunnel) {
    const ConnectCase& c = GetParam();
    std::mutex m;
    std::string seen;
    ScriptedServer proxy([&](int& fd) {
        std::string head = pctest::readHTTPHead(fd);
        {
            std::lock_guard lock(m);
            seen = head;
        }
        pctest::writeAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        pongScript(fd);
    });
    std::string text = c.proxy;
    text.replace(text.find("PORT"), 4, std::to_string(proxy.port()));
    auto t = pc::dialThroughProxy(proxyURL(text), {c.host, c.port}, pc::Deadline::after(10s), pc::Waiter::plain());
    ASSERT_TRUE(t) << t.error().text;
    expectPingPong(*t->transport);
    std::lock_guard lock(m);
    EXPECT_EQ(seen, c.wantRequest);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ConnectRequest,
    ::testing::Values(
        ConnectCase{"no_credentials", "http://127.0.0.1:PORT", "push.example", "80",
                    "CONNECT push.example:80 HTTP/1.1\r\nHost: push.example:80\r\n" + ua() + "\r\n"},
        ConnectCase{"user_and_password", "http://user:pass@127.0.0.1:PORT", "push.example", "80",
                    "CONNECT push.example:80 HTTP/1.1\r\nHost: push.example:80\r\n" + ua() +
                        "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n"},
        ConnectCase{"escaped_credentials", "http://us%40er:p%3Ass@127.0.0.1:PORT", "push.example",
                    "80",
                    // base64("us@er:p:ss")
                    "CONNECT push.example:80 HTTP/1.1\r\nHost: push.example:80\r\n" + ua() +
                        "Proxy-Authorization: Basic dXNAZXI6cDpzcw==\r\n\r\n"},
        ConnectCase{"empty_password", "http://user:@127.0.0.1:PORT", "push.example", "80",
                    // base64("user:")
                    "CONNECT push.example:80 HTTP/1.1\r\nHost: push.example:80\r\n" + ua() +
                        "Proxy-Authorization: Basic dXNlcjo=\r\n\r\n"},
        ConnectCase{"user_without_password", "http://user@127.0.0.1:PORT", "push.example", "80",
                    "CONNECT push.example:80 HTTP/1.1\r\nHost: push.example:80\r\n" + ua() + "\r\n"},
        ConnectCase{"ipv6_target", "http://127.0.0.1:PORT", "2001:db8::1", "8085",
                    "CONNECT [2001:db8::1]:8085 HTTP/1.1\r\nHost: [2001:db8::1]:8085\r\n" + ua() +
                        "\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    std::string answer;  // written by the proxy, which then closes
    std::string wantError;
};

class ConnectRefused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ConnectRefused, FailsAndCloses) {
    const RefusalCase& c = GetParam();
    ScriptedServer proxy([&](int& fd) {
        pctest::readHTTPHead(fd);
        pctest::writeAll(fd, c.answer);
    });
    auto t = pc::dialThroughProxy(proxyURL("http://127.0.0.1:" + std::to_string(proxy.port())),
                                  {"push.example", "80"}, pc::Deadline::after(10s), pc::Waiter::plain());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text, c.wantError);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ConnectRefused,
    ::testing::Values(
        RefusalCase{"auth_required",
                    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
                    "Proxy Authentication Required"},
        RefusalCase{"forbidden", "HTTP/1.0 403 Forbidden\r\n\r\n", "Forbidden"},
        RefusalCase{"other_2xx", "HTTP/1.1 204 No Content\r\n\r\n", "No Content"},
        RefusalCase{"no_reason_phrase", "HTTP/1.1 502\r\n\r\n", "proxy: CONNECT refused with status 502"},
        RefusalCase{"closed_before_answer", "", "unexpected EOF"},
        RefusalCase{"cut_head", "HTTP/1.1 200 OK\r\nVia: x\r\n", "unexpected EOF"},
        RefusalCase{"bad_status_code", "HTTP/1.1 2000 OK\r\n\r\n", "malformed HTTP status code \"2000\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectTunnel, RefusedTunnelIsClosed) {
    std::promise<bool> hungUp;
    auto hungUpLater = hungUp.get_future();
    ScriptedServer proxy([&](int& fd) {
        pctest::readHTTPHead(fd);
        pctest::writeAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
        auto start = std::chrono::steady_clock::now();
        pctest::readUntilClosed(fd, 5000ms);
        // readUntilClosed returns at once on the client's FIN, only at its time-out otherwise.
        hungUp.set_value(std::chrono::steady_clock::now() - start < 4s);
    });
    auto t = pc::dialThroughProxy(proxyURL("http://127.0.0.1:" + std::to_string(proxy.port())),
                                  {"push.example", "80"}, pc::Deadline::after(10s), pc::Waiter::plain());
    ASSERT_FALSE(t);
    ASSERT_EQ(hungUpLater.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(hungUpLater.get());
}

TEST(ConnectTunnel, SilentProxyHitsTheDeadline) {
    ScriptedServer proxy([](int& fd) { pctest::readUntilClosed(fd, 5000ms); });
    auto t = pc::dialThroughProxy(proxyURL("http://127.0.0.1:" + std::to_string(proxy.port())),
                                  {"push.example", "80"}, pc::Deadline::after(300ms), pc::Waiter::plain());
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().is(pc::ErrorKind::timeout)) << t.error().text;
    EXPECT_TRUE(t.error().text.starts_with("read tcp 127.0.0.1:")) << t.error().text;
    EXPECT_TRUE(t.error().text.ends_with(": i/o timeout")) << t.error().text;
}

TEST(Tunnel, UnknownSchemeFailsBeforeConnecting) {
    ScriptedServer proxy([](int&) {});
    for (const char* scheme : {"https", "socks4"}) {
        auto t = pc::dialThroughProxy(
            proxyURL(std::string(scheme) + "://127.0.0.1:" + std::to_string(proxy.port())),
            {"push.example", "80"}, pc::Deadline::after(10s), pc::Waiter::plain());
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().text, std::string("proxy: unknown scheme: ") + scheme);
    }
    EXPECT_EQ(proxy.connections(), 0);
}

TEST(Tunnel, ProxyThatRefusesConnections) {
    int port = pctest::freeLoopbackPort();
    for (const char* scheme : {"http", "socks5"}) {
        auto t = pc::dialThroughProxy(
            proxyURL(std::string(scheme) + "://127.0.0.1:" + std::to_string(port)), {"push.example",
            "80"}, pc::Deadline::after(10s), pc::Waiter::plain());
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().text,
                  "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
    }
}

TEST(SOCKSTunnel, MissingPortIsADialError) {
    auto t = pc::dialThroughProxy(proxyURL("socks5://u:p@127.0.0.1"), {"push.example", "80"},
                                  pc::Deadline::after(10s), pc::Waiter::plain());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text, "dial tcp: address 127.0.0.1: missing port in address");
}

TEST(SOCKSTunnel, ScriptedProxyCarriesBytes) {
    std::mutex m;
    std::string seen;
    ScriptedServer proxy([&](int& fd) {
        std::string got = pctest::readExactly(fd, 4);
        pctest::writeAll(fd, pickAuth);
        got += pctest::readExactly(fd, 1 + 1 + 4 + 1 + 6);
        pctest::writeAll(fd, authOK);
        got += pctest::readExactly(fd, 4 + 1 + 9 + 2);
        {
            std::lock_guard lock(m);
            seen = got;
        }
        // Reply and the first tunnelled bytes in one segment.
        pctest::writeAll(fd, bytes({5, 0, 0, 3, 3}) + "abc" + bytes({0, 1}));
        pongScript(fd);
    });
    std::string proxyText = "socks5://user:secret@127.0.0.1:" + std::to_string(proxy.port());
    auto t = pc::dialThroughProxy(proxyURL(proxyText), {"push.test", "8085"}, pc::Deadline::after(10s), pc::Waiter::plain());
    ASSERT_TRUE(t) << t.error().text;
    expectPingPong(*t->transport);
    std::lock_guard lock(m);
    EXPECT_EQ(seen, greetAuth + bytes({1, 4}) + "user" + bytes({6}) + "secret" +
                        requestFor("push.test", 8085));
}

TEST(SOCKSTunnel, SilentProxyNamesItselfAndTheTimeout) {
    ScriptedServer proxy([](int& fd) { pctest::readUntilClosed(fd, 5000ms); });
    std::string hostPort = "127.0.0.1:" + std::to_string(proxy.port());
    auto t = pc::dialThroughProxy(proxyURL("socks5://" + hostPort), {"push.example", "80"},
                                  pc::Deadline::after(300ms), pc::Waiter::plain());
    ASSERT_FALSE(t);
    std::string prefix = "proxy: failed to read greeting from SOCKS5 proxy at " + hostPort + ": read tcp ";
    EXPECT_TRUE(t.error().text.starts_with(prefix)) << t.error().text;
    EXPECT_TRUE(t.error().text.ends_with("->" + hostPort + ": i/o timeout")) << t.error().text;
}

// A SOCKS5 proxy whose connect reply stalls part way: the open's deadline ends it.
TEST(HostileProxy, SOCKS5StallsMidReply) {
    std::atomic<bool> quit{false};
    ScriptedServer proxy([&](int& fd) {
        pctest::socks5UntilMidReply(fd);
        pollfd p{fd, POLLRDHUP, 0};
        for (int i = 0; i < 200 && !quit; ++i) {
            if (::poll(&p, 1, 50) > 0) break;
        }
    });
    std::string address = "127.0.0.1:" + std::to_string(proxy.port());
    auto url = pc::parseURL("socks5://" + address);
    ASSERT_TRUE(url.has_value());
    auto tunnel = pc::dialThroughProxy(*url, {"push.test", "80"}, pc::Deadline::after(300ms), pc::Waiter::plain());
    quit = true;
    ASSERT_FALSE(tunnel.has_value());
    EXPECT_TRUE(tunnel.error().text.starts_with("proxy: failed to read address from SOCKS5 proxy at " +
                                                address + ": read tcp "))
        << tunnel.error().text;
    EXPECT_TRUE(tunnel.error().text.ends_with(": i/o timeout")) << tunnel.error().text;
}

}  // namespace
