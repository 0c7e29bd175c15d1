// The whole client over wss against real peers: nginx terminating TLS in front of the python
// push server, certificates made at test time, and real tinyproxy and microsocks tunnels.
// Every client is a process of its own, so its trust store and proxy choice come from the
// environment given to that process alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/capturedlog.hpp"
#include "support/process.hpp"
#include "support/proxyfixture.hpp"
#include "support/scriptedserver.hpp"
#include "support/tlsfixture.hpp"

namespace {

using namespace std::chrono_literals;
using pctest::ChildProcess;
using pctest::withoutStamps;

// The lines of a log that begin with `prefix`.
std::vector<std::string> linesStartingWith(const std::string& log, const std::string& prefix) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(at, end - at);
        if (line.starts_with(prefix)) lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// The python push server on a free loopback port, awaited until it listens.
struct PushServer {
    int port = pctest::freeLoopbackPort();
    std::unique_ptr<ChildProcess> process;
    bool ready = false;

    explicit PushServer(std::vector<std::string> extra) {
        std::vector<std::string> argv = {"/usr/bin/python3", pctest::sourcePath("demo/push_server.py"),
                                         "--port", std::to_string(port), "--interval", "0.05"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process = std::make_unique<ChildProcess>(ChildProcess::Options{.argv = argv});
        ready = process->waitForOutput("listening", 20s);
    }
};

// A location that hands WebSocket upgrades on /ws to a plain server on `port`.
std::string wsLocation(int port) {
    return "        location /ws {\n"
           "            proxy_pass http://127.0.0.1:" + std::to_string(port) + ";\n"
           "            proxy_http_version 1.1;\n"
           "            proxy_set_header Upgrade $http_upgrade;\n"
           "            proxy_set_header Connection \"upgrade\";\n"
           "            proxy_read_timeout 1h;\n"
           "        }\n";
}

// What the push server sends as its first three orders.
const std::string orders[] = {
    R"({"table": 4, "items": [{"dish": "margherita", "qty": 2}, {"dish": "tiramisu", "qty": 1}], "order": 1})",
    R"({"table": 9, "items": [{"dish": "ramen", "qty": 1, "note": "no egg"}], "order": 2})",
    R"({"table": 2, "items": [{"dish": "caesar salad", "qty": 3}], "order": 3})",
};

const std::vector<std::string> pushServerThreeThenClose = {
    "--messages", "3", "--fragment", "--ping", "--close-code", "4000", "--close-reason", "bye"};

// Environment variables that would change a client's trust store or proxy choice.
const std::vector<std::string> outsideSettings = {
    "SSL_CERT_FILE", "SSL_CERT_DIR", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
    "NO_PROXY",      "no_proxy",     "REQUEST_METHOD"};

std::unique_ptr<ChildProcess> startClient(const std::string& url, std::vector<std::string> env) {
    return std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = {PRINTER_CLIENT_BIN, "-server", url, "-api-key", "k3y", "-name", "e2e"},
        .setEnv = std::move(env),
        .unsetEnv = outsideSettings});
}

// Stops a client with SIGTERM; it must end with status 0 and "exiting" as its last line.
void expectCleanStop(ChildProcess& client) {
    client.signal(SIGTERM);
    auto status = client.wait(10s);
    ASSERT_TRUE(status) << client.output();
    EXPECT_EQ(*status, 0) << client.output();
    EXPECT_TRUE(withoutStamps(client.output()).ends_with("[e2e] exiting\n")) << client.output();
}

std::string query() { return "?branch_api_key=xxxxx&branch_id=101&printer_id=kitchen&restaurant_id=1"; }

// The whole log of a run that gets the push server's three orders and its close, then stops.
std::string completeRun(const std::string& url) {
    return "[e2e] connected to " + url + query() + "\n"
           "[e2e] message: " + orders[0] + "\n"
           "[e2e] message: " + orders[1] + "\n"
           "[e2e] message: " + orders[2] + "\n"
           "[e2e] disconnected: websocket: close 4000: bye\n"
           "[e2e] exiting\n";
}

// One authority and its certificates, made fresh for every test.
class WSSTest : public testing::Test {
protected:
    void SetUp() override {
        ca = std::make_unique<pctest::TestCA>(dir.path());
        localhostCert = ca->issue("localhost");
        pctest::TestCA::Leaf push;
        push.commonName = "push.test";
        push.dnsNames = {"push.test"};
        push.ipAddresses = {};
        pushTestCert = ca->issue("push", push);
        std::ofstream(dir.file("empty.pem")).flush();
        std::filesystem::create_directories(dir.file("emptydir"));
        // A certificate directory whose authority file has no hashed name.
        std::filesystem::create_directories(dir.file("certdir"));
        std::filesystem::copy_file(ca->certFile(), dir.file("certdir/our-authority.crt"));
    }

    std::unique_ptr<pctest::NginxServer> startNginx(const std::string& name,
                                                    const pctest::CertificateFiles& certificate,
                                                    std::string locations = "",
                                                    std::string protocols = "TLSv1.2 TLSv1.3",
                                                    std::string ciphers = "") {
        auto server = std::make_unique<pctest::NginxServer>(pctest::NginxServer::Options{
            .directory = dir.file(name),
            .certificate = certificate,
            .protocols = std::move(protocols),
            .ciphers = std::move(ciphers),
            .locations = std::move(locations)});
        EXPECT_TRUE(server->ready()) << server->errorLog();
        return server;
    }

    // Trust in the test authority only, through the bundle file.
    std::vector<std::string> trustFile() const {
        return {"SSL_CERT_FILE=" + ca->certFile(), "SSL_CERT_DIR=" + dir.file("emptydir")};
    }

    pctest::TempDir dir;
    std::unique_ptr<pctest::TestCA> ca;
    pctest::CertificateFiles localhostCert, pushTestCert;
};

// The whole road through TLS: connected line, three messages, the server's close, a clean stop.
TEST_F(WSSTest, PushServerBehindNginx) {
    PushServer push(pushServerThreeThenClose);
    ASSERT_TRUE(push.ready) << push.process->output();
    auto nginx = startNginx("nginx", localhostCert, wsLocation(push.port));
    ASSERT_TRUE(nginx->ready());
    const std::string url = "wss://localhost:" + std::to_string(nginx->port()) + "/ws";

    struct Trust {
        const char* what;
        std::vector<std::string> env;
    };
    const Trust trusts[] = {
        {"SSL_CERT_FILE", trustFile()},
        // The bundle holds nothing, so only the directory (second in the list) can trust.
        {"SSL_CERT_DIR", {"SSL_CERT_FILE=" + dir.file("empty.pem"),
                          "SSL_CERT_DIR=" + dir.file("missing") + ":" + dir.file("certdir")}},
    };
    for (const Trust& trust : trusts) {
        SCOPED_TRACE(trust.what);
        auto client = startClient(url, trust.env);
        ASSERT_TRUE(client->waitForOutput("disconnected", 20s)) << client->output();
        expectCleanStop(*client);
        EXPECT_EQ(withoutStamps(client->output()),
                  completeRun(url));
    }
}

// A stop while the wss link is open ends the process at once, without a disconnected line,
// and the server sees the link end.
TEST_F(WSSTest, StopWhileConnected) {
    PushServer push({"--messages", "0"});
    ASSERT_TRUE(push.ready) << push.process->output();
    auto nginx = startNginx("nginx", localhostCert, wsLocation(push.port));
    ASSERT_TRUE(nginx->ready());
    const std::string url = "wss://127.0.0.1:" + std::to_string(nginx->port()) + "/ws";

    auto client = startClient(url, trustFile());
    ASSERT_TRUE(client->waitForOutput("[e2e] message: ", 20s, 2)) << client->output();
    expectCleanStop(*client);
    std::string log = withoutStamps(client->output());
    EXPECT_TRUE(log.starts_with("[e2e] connected to " + url + query() + "\n")) << log;
    EXPECT_EQ(log.find("disconnected"), std::string::npos) << log;
    EXPECT_EQ(linesStartingWith(log, "[e2e] connected").size(), 1u) << log;
    EXPECT_TRUE(push.process->waitForOutput("link closed", 10s)) << push.process->output();
}

// --- servers the client must refuse ---------------------------------------------------------

enum class Trust { testAuthority, emptyBundle, systemBundle };

struct RefusalCase {
    const char* name;
    pctest::TestCA::Leaf leaf;
    Trust trust = Trust::testAuthority;
    const char* host = "localhost";
    std::string protocols = "TLSv1.2 TLSv1.3";
    std::string ciphers;
    std::string wantInError;
};

pctest::TestCA::Leaf otherName() {
    pctest::TestCA::Leaf leaf;
    leaf.commonName = "other.example";
    leaf.dnsNames = {"other.example"};
    leaf.ipAddresses = {"192.0.2.1"};
    return leaf;
}

pctest::TestCA::Leaf expired() {
    pctest::TestCA::Leaf leaf;
    leaf.notBefore = -48h;
    leaf.notAfter = -24h;
    return leaf;
}

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusedServer : public WSSTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedServer, NeverConnectsAndSaysWhy) {
    const RefusalCase& c = GetParam();
    std::vector<std::string> env = trustFile();
    if (c.trust == Trust::emptyBundle) {
        env = {"SSL_CERT_FILE=" + dir.file("empty.pem"), "SSL_CERT_DIR=" + dir.file("emptydir")};
    } else if (c.trust == Trust::systemBundle) {
        const char* bundle = "/etc/ssl/certs/ca-certificates.crt";
        if (!std::filesystem::exists(bundle)) GTEST_SKIP() << "no system bundle at " << bundle;
        env = {"SSL_CERT_FILE=" + std::string(bundle), "SSL_CERT_DIR=" + dir.file("emptydir")};
    }
    auto certificate = ca->issue("server", c.leaf);
    // A WebSocket location behind it would never be reached; the default one serves.
    auto nginx = startNginx("nginx", certificate, "", c.protocols, c.ciphers);
    ASSERT_TRUE(nginx->ready());

    const std::string url = std::string("wss://") + c.host + ":" + std::to_string(nginx->port()) + "/ws";
    auto client = startClient(url, env);
    ASSERT_TRUE(client->waitForOutput("[e2e] disconnected: ", 20s)) << client->output();
    expectCleanStop(*client);
    std::string log = withoutStamps(client->output());
    EXPECT_EQ(log.find("connected to"), std::string::npos) << log;
    auto reasons = linesStartingWith(log, "[e2e] disconnected: ");
    ASSERT_FALSE(reasons.empty()) << log;
    EXPECT_TRUE(reasons[0].starts_with("[e2e] disconnected: tls: ")) << reasons[0];
    EXPECT_NE(reasons[0].find(c.wantInError), std::string::npos) << reasons[0];
}

INSTANTIATE_TEST_SUITE_P(
    TLS, RefusedServer,
    testing::Values(
        RefusalCase{.name = "authority_not_in_empty_bundle",
                    .trust = Trust::emptyBundle,
                    .wantInError = "signed by an authority the trust store does not hold"},
        RefusalCase{.name = "authority_not_in_system_bundle",
                    .trust = Trust::systemBundle,
                    .wantInError = "signed by an authority the trust store does not hold"},
        RefusalCase{.name = "certificate_for_another_name",
                    .leaf = otherName(),
                    .wantInError = "valid for another name (other.example, 192.0.2.1), not for localhost"},
        RefusalCase{.name = "certificate_for_another_address",
                    .leaf = otherName(),
                    .host = "127.0.0.1",
                    .wantInError = "valid for another name (other.example, 192.0.2.1), not for 127.0.0.1"},
        RefusalCase{.name = "expired_certificate", .leaf = expired(), .wantInError = "expired"},
        // Old protocol versions need the lowest security level to be offered at all.
        RefusalCase{.name = "server_offers_only_tls_1_1_or_lower",
                    .protocols = "TLSv1 TLSv1.1",
                    .ciphers = "DEFAULT:@SECLEVEL=0",
                    .wantInError = "protocol version"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- wss through real proxies -------------------------------------------------------------

struct ProxyCase {
    const char* name;
    const char* program;
    std::string scheme;
};

void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class ThroughProxy : public WSSTest, public testing::WithParamInterface<ProxyCase> {};

// push.test resolves to 127.0.0.1 only inside the proxy, so messages arriving at all show
// that the tunnel carried TLS; the certificate names push.test, so the name check passed.
TEST_P(ThroughProxy, MessagesArrive) {
    const ProxyCase& c = GetParam();
    if (!pctest::haveProgram(c.program)) GTEST_SKIP() << c.program << " not installed";
    PushServer push(pushServerThreeThenClose);
    ASSERT_TRUE(push.ready) << push.process->output();
    auto nginx = startNginx("nginx", pushTestCert, wsLocation(push.port));
    ASSERT_TRUE(nginx->ready());
    auto proxy = c.scheme == "http" ? pctest::startTinyproxy(nginx->port()) : pctest::startMicrosocks();
    ASSERT_TRUE(proxy->ready) << proxy->process->output();

    const std::string url = "wss://push.test:" + std::to_string(nginx->port()) + "/ws";
    auto env = trustFile();
    env.push_back("HTTPS_PROXY=" + c.scheme + "://user:pass@127.0.0.1:" + std::to_string(proxy->port));
    auto client = startClient(url, env);
    ASSERT_TRUE(client->waitForOutput("disconnected", 20s)) << client->output() << proxy->process->output();
    expectCleanStop(*client);
    EXPECT_EQ(withoutStamps(client->output()),
              completeRun(url));
}

INSTANTIATE_TEST_SUITE_P(
    Real, ThroughProxy,
    testing::Values(ProxyCase{"http_connect_tinyproxy", "/usr/bin/tinyproxy", "http"},
                    ProxyCase{"socks5_microsocks", "/usr/bin/microsocks", "socks5"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
