// The opening handshake's pieces without I/O: the target and request made from a URL, the key,
// the accept value, the token search in the answer's headers and the extension answer.
#include "websocket/handshake.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// One URL and what the handshake must make of it: the request target, the Host field, the host and
// port to dial, and the name given to TLS.
struct TargetCase {
    const char* url;
    std::string requestTarget;
    std::string hostField;
    std::string dialHost;
    std::string port;
    std::string tlsName;
};

// Ports default to 80 for ws and 443 for wss; the scheme's case is ignored while the host's is
// kept, unless it needs IDNA, whose xn-- form is all lower case. An IPv6 host keeps its brackets
// in the Host field but not in the dial or TLS names.
const TargetCase targetCases[] = {
    {"ws://127.0.0.1:8085/ws?restaurant_id=1&x=%20", "/ws?restaurant_id=1&x=%20", "127.0.0.1:8085",
     "127.0.0.1", "8085", "127.0.0.1"},
    {"ws://example.com", "/", "example.com", "example.com", "80", "example.com"},
    {"wss://example.com/a%2Fb", "/a%2Fb", "example.com", "example.com", "443", "example.com"},
    {"WSS://Example.COM:8443/p", "/p", "Example.COM:8443", "Example.COM", "8443", "Example.COM"},
    {"ws://[::1]:9000/", "/", "[::1]:9000", "::1", "9000", "::1"},
    {"wss://[::1]/", "/", "[::1]", "::1", "443", "::1"},
    // A zone is this machine's business: the dial keeps it, the server and TLS never see it.
    {"wss://[fe80::1%25eth0]:8443/", "/", "[fe80::1]:8443", "fe80::1%eth0", "8443", "fe80::1"},
    {"ws://bücher.example:8080/", "/", "xn--bcher-kva.example:8080", "xn--bcher-kva.example", "8080",
     "xn--bcher-kva.example"},
    {"wss://BÜCHER.example/", "/", "xn--bcher-kva.example", "xn--bcher-kva.example", "443",
     "xn--bcher-kva.example"},
    // Non-transitional: ß stays a letter of its own instead of turning into "ss".
    {"ws://faß.de/", "/", "xn--fa-hia.de", "xn--fa-hia.de", "80", "xn--fa-hia.de"},
};

TEST(ComposeHandshakeRequest, ExactBytesPerURL) {
    // The request only embeds the key, so any fixed valid key gives exact bytes to compare.
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    for (const auto& c : targetCases) {
        SCOPED_TRACE(c.url);
        auto url = pc::parseURL(c.url);
        ASSERT_TRUE(url) << url.error().text;
        auto target = pc::handshakeTarget(*url);
        ASSERT_TRUE(target) << target.error().text;
        EXPECT_EQ(target->dial, (pc::HostPort{c.dialHost, c.port}));
        EXPECT_EQ(target->tlsName(), c.tlsName);
        std::string request = pc::composeRequest(*target, url->requestTarget(), key);
        // The header order is part of the expected bytes; reordering fields in composeRequest
        // fails every case here.
        EXPECT_EQ(request, "GET " + c.requestTarget + " HTTP/1.1\r\nHost: " + c.hostField +
                                "\r\nUser-Agent: printer-client/" PRINTER_CLIENT_VERSION
                                "\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                                "\r\nSec-WebSocket-Version: 13\r\nUpgrade: websocket\r\n\r\n");
    }
}

// Sixteen bytes make 6 base64 groups, 24 characters, the last group holding one byte and "=="
// padding.
TEST(HandshakeKey, FreshBase64OfSixteenBytes) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto key = pc::makeHandshakeKey();
        ASSERT_TRUE(key);
        ASSERT_EQ(key->size(), 24u);
        unsigned char raw[24];
        // EVP_DecodeBlock counts the padding as output bytes: 6 groups times 3 gives 18, not 16.
        EXPECT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(key->data()), 24), 18);
        EXPECT_TRUE(key->ends_with("=="));
        seen.insert(*key);
    }
    // Twenty distinct keys from twenty calls show each key is drawn fresh.
    EXPECT_EQ(seen.size(), 20u);
}

// A fixed key against its known accept value; any change in how the key is hashed or encoded shows
// here.
TEST(ExpectedAccept, MatchesTheWorkedExample) {
    EXPECT_EQ(pc::expectedAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Tokens match whole and without regard to case, split by commas, with spaces and tabs around them
// trimmed. A parameter, an inner space or an empty element gives up the rest of that header line,
// but the next line is still searched.
TEST(HeaderHasToken, TokenListRules) {
    struct Case {
        std::vector<std::string_view> lines;
        bool holds;
    };
    const Case cases[] = {
        {{"Upgrade"}, true},
        {{"upgrade"}, true},
        {{"keep-alive, Upgrade"}, true},
        {{" \tkeep-alive ,\tUPGRADE \t"}, true},
        {{"keep-alive", "Upgrade"}, true},
        {{"Upgrade;x"}, false},
        {{"Upgrade x"}, false},
        {{"keep-alive;a, Upgrade"}, false},  // the line is given up at the first oddity
        {{"keep-alive;a", "Upgrade"}, true},   // but the next line is searched
        {{",Upgrade"}, false},
        {{"Upgraded"}, false},
        {{""}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (auto l : c.lines) shown += "[" + std::string(l) + "]";
        // Brackets make empty lines and surrounding whitespace visible in the failure trace.
        SCOPED_TRACE(shown);
        EXPECT_EQ(pc::headerHasToken(c.lines, "upgrade"), c.holds);
    }
}

// Quoted values lose their quotes and backslash escapes. A bad parameter drops its own extension
// and all after it; a bad extension name keeps those before it.
TEST(ParseExtensionLine, ListsAfterTheGrammar) {
    using Params = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string line;
        std::vector<std::pair<std::string, Params>> expected;
    };
    const Case cases[] = {
        {"permessage-deflate", {{"permessage-deflate", {}}}},
        {"a; x=1 ;y = \"q \\\"z\\\\\" , b;c", {{"a", {{"x", "1"}, {"y", "q \"z\\"}}}, {"b", {{"c", ""}}}}},
        {"a, b, c", {{"a", {}}, {"b", {}}, {"c", {}}}},
        {"a, ;x, b", {{"a", {}}}},              // an extension without a name drops the rest
        {"a; =1, b", {}},                       // a parameter without a name drops it
        {"a, b x, c", {{"a", {}}}},             // junk after a name
        {"a; x=1 y, b", {}},                    // junk after a parameter
        {"a; x=", {{"a", {{"x", ""}}}}},        // "=" without a value: present, empty
        {"a; x=\"open", {{"a", {{"x", ""}}}}},  // unclosed quote: present, empty
        {"a,", {{"a", {}}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<pc::Extension> got;
        pc::parseExtensionLine(c.line, got);
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, c.expected[i].first);
            EXPECT_EQ(got[i].params, c.expected[i].second);
        }
    }
}

// Only both no_context_takeover parameters together give compression; their values are not
// checked, as the quoted "x" and the 1 show.
TEST(CompressionNegotiated, PermessageDeflateDecision) {
    struct Case {
        std::vector<std::string> lines;
        int outcome;  // 0 plain, 1 compressed, -1 invalid negotiation
    };
    const Case cases[] = {
        {{}, 0},
        {{"x-other; a=1"}, 0},
        {{"permessage-deflate; server_no_context_takeover; client_no_context_takeover"}, 1},
        {{"permessage-deflate; client_no_context_takeover=\"x\"; server_no_context_takeover=1"}, 1},
        {{"x-other", "permessage-deflate;server_no_context_takeover;client_no_context_takeover"}, 1},
        {{"permessage-deflate; server_no_context_takeover"}, -1},
        {{"permessage-deflate; client_no_context_takeover"}, -1},
        {{"permessage-deflate"}, -1},
        // The first permessage-deflate decides.
        {{"permessage-deflate; server_no_context_takeover", "permessage-deflate; server_no_context_takeover; client_no_context_takeover"}, -1},
        // A line that cannot be read names nothing.
        {{"permessage-deflate; ; server_no_context_takeover"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.empty() ? "" : c.lines.front());
        pc::HTTPResponse answer;
        answer.status = 101;
        // The header name is written in mixed case, so the search for it must ignore case to find
        // any of these lines.
        for (const auto& l : c.lines) answer.headers.emplace_back("Sec-Websocket-Extensions", l);
        auto r = pc::compressionNegotiated(answer);
        // A negative outcome stands for a refused negotiation, which must come back as an error
        // rather than as false.
        if (c.outcome < 0) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, "websocket: invalid compression negotiation");
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, c.outcome == 1);
        }
    }
}

}  // namespace
