// Proxy choice: the environment, the loopback and CGI rules, NO_PROXY entries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "proxy/proxychoice.hpp"

namespace {

using pc::ProxyEnvironment;

struct NoProxyCase {
    const char* noProxy;
    const char* host;
    const char* port;
    bool direct;
};

class NoProxyTable : public ::testing::TestWithParam<NoProxyCase> {};

TEST_P(NoProxyTable, Matches) {
    const auto& c = GetParam();
    EXPECT_EQ(pc::noProxyMatches(c.noProxy, c.host, c.port), c.direct)
        << "NO_PROXY=" << c.noProxy << " host=" << c.host << " port=" << c.port;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, NoProxyTable,
    ::testing::Values(
        // Nothing listed, or only empty entries.
        NoProxyCase{"", "push.example", "80", false},
        NoProxyCase{" , ,", "push.example", "80", false},
        // "*" alone sends everything direct; inside a name it means nothing.
        NoProxyCase{"*", "push.example", "80", true},
        NoProxyCase{"other.test, * ", "10.1.2.3", "443", true},
        // A plain name matches itself and every host below it, not a host that merely ends the same.
        NoProxyCase{"example.com", "example.com", "80", true},
        NoProxyCase{"example.com", "push.example.com", "80", true},
        NoProxyCase{"example.com", "a.b.example.com", "80", true},
        NoProxyCase{"example.com", "badexample.com", "80", false},
        NoProxyCase{"example.com", "example.org", "80", false},
        // A leading "." or "*." matches only below.
        NoProxyCase{".example.com", "example.com", "80", false},
        NoProxyCase{".example.com", "push.example.com", "80", true},
        NoProxyCase{"*.example.com", "example.com", "80", false},
        NoProxyCase{"*.example.com", "push.example.com", "80", true},
        // Trimmed and compared in small letters, on both sides.
        NoProxyCase{"  Example.COM  ", "PUSH.example.com", "80", true},
        NoProxyCase{"a.test,\texample.com\t,b.test", "example.com", "80", true},
        // A port must match the effective port too.
        NoProxyCase{"example.com:8080", "example.com", "8080", true},
        NoProxyCase{"example.com:8080", "example.com", "80", false},
        NoProxyCase{".example.com:443", "push.example.com", "443", true},
        NoProxyCase{".example.com:443", "push.example.com", "80", false},
        // IP addresses, with and without a port, IPv6 bare or bracketed.
        NoProxyCase{"10.1.2.3", "10.1.2.3", "80", true},
        NoProxyCase{"10.1.2.3", "10.1.2.4", "80", false},
        NoProxyCase{"10.1.2.3:80", "10.1.2.3", "80", true},
        NoProxyCase{"10.1.2.3:80", "10.1.2.3", "443", false},
        NoProxyCase{"2001:db8::1", "2001:db8::1", "80", true},
        NoProxyCase{"[2001:db8::1]", "2001:db8::1", "80", true},
        NoProxyCase{"[2001:db8::1]:443", "2001:db8::1", "443", true},
        NoProxyCase{"[2001:db8::1]:443", "2001:db8::1", "80", false},
        NoProxyCase{"2001:DB8::1", "2001:db8:0::1", "80", true},
        // An IP entry never matches a name, nor a name entry an address.
        NoProxyCase{"10.1.2.3", "ten.example", "80", false},
        // CIDR ranges match addresses inside them, whatever the port.
        NoProxyCase{"10.0.0.0/8", "10.200.3.4", "9000", true},
        NoProxyCase{"10.0.0.0/8", "11.0.0.1", "80", false},
        NoProxyCase{"192.168.4.0/22", "192.168.7.255", "80", true},
        NoProxyCase{"192.168.4.0/22", "192.168.8.0", "80", false},
        NoProxyCase{"10.0.0.0/8", "::ffff:10.9.9.9", "80", true},
        NoProxyCase{"2001:db8::/32", "2001:db8:ffff::1", "80", true},
        NoProxyCase{"2001:db8::/32", "2001:db9::1", "80", false},
        NoProxyCase{"10.0.0.0/8", "ten.example", "80", false},
        // Entries with an empty host are skipped rather than matching everything.
        NoProxyCase{":80", "push.example", "80", false},
        NoProxyCase{".", "push.example", "80", false},
        NoProxyCase{"*.", "push.example", "80", false}));

TEST(Loopback, HostsAlwaysDirect) {
    for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.1.2.3", "::1",
                             "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1"}) {
        EXPECT_TRUE(pc::isLoopbackHost(host)) << host;
    }
    for (const char* host : {"push.example", "128.0.0.1", "::2", "10.0.0.1", "localhost.example",
                             "::ffff:10.0.0.1", ""}) {
        EXPECT_FALSE(pc::isLoopbackHost(host)) << host;
    }
}

struct ChoiceCase {
    const char* name;
    ProxyEnvironment env;
    const char* scheme;
    const char* host;
    const char* port;
    const char* want;  // rendered "scheme|host|user|password", "" for direct, "!" + text for an error
};

std::string describe(const pc::Result<std::optional<pc::URL>>& got) {
    if (!got) return "!" + got.error().text;
    if (!*got) return "";
    const pc::URL& u = **got;
    return u.scheme + "|" + u.host + "|" + u.username + "|" + u.password;
}

ProxyEnvironment env(const char* http, const char* https = "", const char* noProxy = "",
                     bool cgi = false) {
    ProxyEnvironment e;
    e.httpProxy = http;
    e.httpsProxy = https;
    e.noProxy = noProxy;
    e.cgi = cgi;
    return e;
}

class ChoiceTable : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChoiceTable, Chooses) {
    const auto& c = GetParam();
    EXPECT_EQ(describe(pc::chooseProxy(c.env, c.scheme, {c.host, c.port})), c.want) << c.name;
}

const char* const cgiRefusal =
    "!proxy: refusing to use HTTP_PROXY value because REQUEST_METHOD is set (CGI environment)";

INSTANTIATE_TEST_SUITE_P(
    Grid, ChoiceTable,
    ::testing::Values(
        ChoiceCase{"nothing set", env(""), "ws", "push.example", "80", ""},
        ChoiceCase{"ws uses the HTTP proxy", env("http://proxy.test:3128"), "ws", "push.example", "80",
                   "http|proxy.test:3128||"},
        ChoiceCase{"wss ignores the HTTP proxy", env("http://proxy.test:3128"), "wss", "push.example",
                   "443", ""},
        ChoiceCase{"wss uses the HTTPS proxy", env("", "http://secure.test:8443"), "wss", "push.example",
                   "443", "http|secure.test:8443||"},
        ChoiceCase{"ws ignores the HTTPS proxy", env("", "http://secure.test:8443"), "ws", "push.example",
                   "80", ""},
        ChoiceCase{"bare host and port is an HTTP proxy", env("proxy.test:3128"), "ws", "push.example",
                   "80", "http|proxy.test:3128||"},
        ChoiceCase{"bare host is an HTTP proxy", env("proxy.test"), "ws", "push.example", "80",
                   "http|proxy.test||"},
        ChoiceCase{"unknown scheme gets the http prefix", env("socks4:1080"), "ws", "push.example",
                   "80", "http|socks4:1080||"},
        ChoiceCase{"unparsable gets the http prefix", env("10.9.8.7:3128"), "ws", "push.example",
                   "80", "http|10.9.8.7:3128||"},
        ChoiceCase{"socks5 kept", env("socks5://u:p@sock.test:1080"), "ws", "push.example", "80",
                   "socks5|sock.test:1080|u|p"},
        ChoiceCase{"https proxy URL kept for the tunnel to refuse", env("", "https://secure.test"),
                   "wss", "push.example", "443", "https|secure.test||"},
        ChoiceCase{"credentials decoded", env("http://us%40er:p%3Ass@proxy.test:3128"), "ws",
                   "push.example", "80", "http|proxy.test:3128|us@er|p:ss"},
        ChoiceCase{"unparsable even with the prefix", env("proxy%zz.test:3128"), "ws", "push.example", "80",
                   ""},
        ChoiceCase{"localhost direct", env("http://proxy.test:3128"), "ws", "localhost", "8085", ""},
        ChoiceCase{"loopback IPv4 direct", env("http://proxy.test:3128"), "ws", "127.0.0.1", "8085",
                   ""},
        ChoiceCase{"loopback range direct", env("http://proxy.test:3128"), "ws", "127.9.9.9", "80", ""},
        ChoiceCase{"loopback IPv6 direct", env("", "http://proxy.test:3128"), "wss", "::1", "443", ""},
        ChoiceCase{"mapped loopback direct", env("http://proxy.test:3128"), "ws", "::ffff:127.0.0.1",
                   "80", ""},
        ChoiceCase{"NO_PROXY name", env("http://proxy.test:3128", "", "example.com"), "ws",
                   "push.example.com", "80", ""},
        ChoiceCase{"NO_PROXY dot name not the name itself", env("http://proxy.test:3128", "", ".example.com"),
                   "ws", "example.com", "80", "http|proxy.test:3128||"},
        ChoiceCase{"NO_PROXY port against effective port", env("", "http://p.test:1", "example.com:443"),
                   "wss", "example.com", "443", ""},
        ChoiceCase{"CGI refuses the HTTP proxy for ws", env("http://proxy.test:3128", "", "", true),
                   "ws", "push.example", "80", cgiRefusal},
        ChoiceCase{"CGI refusal comes before loopback", env("http://proxy.test:3128", "", "", true),
                   "ws", "127.0.0.1", "8085", cgiRefusal},
        ChoiceCase{"CGI refusal comes before NO_PROXY", env("http://proxy.test:3128", "", "*", true),
                   "ws", "push.example", "80", cgiRefusal},
        ChoiceCase{"CGI leaves wss alone", env("http://proxy.test:3128", "http://s.test:1", "", true),
                   "wss", "push.example", "443", "http|s.test:1||"},
        ChoiceCase{"CGI without an HTTP proxy value", env("", "", "", true), "ws", "push.example",
                   "80", ""}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (char& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

TEST(Choice, CGIRefusalNamesTheVariableUsed) {
    ProxyEnvironment e = env("http://proxy.test:3128", "", "", true);
    e.httpProxyVariable = "http_proxy";
    auto got = pc::chooseProxy(e, "ws", {"push.example", "80"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text,
              "proxy: refusing to use http_proxy value because REQUEST_METHOD is set (CGI environment)");
    // The value itself (it may hold credentials) is not shown.
    EXPECT_EQ(got.error().text.find("proxy.test"), std::string::npos);
}

// Sets or clears the proxy variables for one test and restores them afterwards.
class ScopedVariables {
public:
    ScopedVariables() {
        for (const char* n : names) {
            const char* v = std::getenv(n);
            saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(n);
        }
    }
    ~ScopedVariables() {
        for (auto& [n, v] : saved_) {
            if (v) ::setenv(n, v->c_str(), 1);
            else ::unsetenv(n);
        }
    }
    void set(const char* name, const char* value) { ::setenv(name, value, 1); }

    static constexpr const char* names[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                            "NO_PROXY",   "no_proxy",   "REQUEST_METHOD"};

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(Environment, UpperCaseFirstAndEmptyCountsAsUnset) {
    {
        ScopedVariables vars;
        vars.set("HTTP_PROXY", "http://upper.test:1");
        vars.set("http_proxy", "http://lower.test:1");
        vars.set("HTTPS_PROXY", "");
        vars.set("https_proxy", "http://lower-s.test:1");
        vars.set("no_proxy", "a.test");
        vars.set("REQUEST_METHOD", "");
        auto e = ProxyEnvironment::fromProcess();
        EXPECT_EQ(e.httpProxy, "http://upper.test:1");
        EXPECT_EQ(e.httpProxyVariable, "HTTP_PROXY");
        EXPECT_EQ(e.httpsProxy, "http://lower-s.test:1");
        EXPECT_EQ(e.noProxy, "a.test");
        EXPECT_FALSE(e.cgi);
    }
    {
        ScopedVariables vars;
        vars.set("HTTP_PROXY", "");
        vars.set("http_proxy", "http://lower.test:1");
        vars.set("NO_PROXY", "b.test");
        vars.set("no_proxy", "a.test");
        vars.set("REQUEST_METHOD", "GET");
        auto e = ProxyEnvironment::fromProcess();
        EXPECT_EQ(e.httpProxy, "http://lower.test:1");
        EXPECT_EQ(e.httpProxyVariable, "http_proxy");
        EXPECT_EQ(e.httpsProxy, "");
        EXPECT_EQ(e.noProxy, "b.test");
        EXPECT_TRUE(e.cgi);
    }
}

TEST(Environment, ProcessWideChoiceIsReadOnce) {
    ScopedVariables vars;
    vars.set("HTTP_PROXY", "http://first.test:3128");
    auto first = pc::chooseProxy("ws", {"push.example", "80"});
    vars.set("HTTP_PROXY", "http://second.test:3128");
    auto second = pc::chooseProxy("ws", {"push.example", "80"});
    EXPECT_EQ(describe(first), "http|first.test:3128||");
    EXPECT_EQ(describe(second), "http|first.test:3128||");
}

}  // namespace
