// The TLS client against nginx with certificates made at test time: handshakes it verifies,
// and servers it refuses, each with the reason it gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "net/tcp.hpp"
#include "net/tls.hpp"
#include "net/truststore.hpp"
#include "support/tlsfixture.hpp"

namespace {

using namespace std::chrono_literals;
using pc::Deadline;

// Connects, asks for "/" and reads to the end: "OK " and the body, or the error's text.
std::string fetchOverTLS(const std::string& host, int port, const std::string& name, pc::ClientContext& context) {
    // Every failure comes back as its error text instead of "OK ...", so callers compare one
    // string per case.
    auto tcp = pc::dialTCP({host, std::to_string(port)}, Deadline::after(10s), pc::Waiter::plain());
    if (!tcp) return tcp.error().text;
    auto tls = pc::startTLS(std::move(tcp->transport), name, Deadline::after(10s), context);
    if (!tls) return tls.error().text;
    (*tls)->setDeadline(Deadline::after(10s));
    // HTTP/1.0 without keep-alive makes the server close after its answer, which is what ends the
    // read loop.
    if (auto s = (*tls)->write("GET / HTTP/1.0\r\nHost: localhost\r\n\r\n"); !s) return s.error().text;
    std::string answer;
    char buf[4096];
    for (;;) {
        auto n = (*tls)->read(buf);
        // Any failed read ends the answer, end of stream and error alike, and what was read so far
        // is kept.
        if (!n) break;
        answer.append(buf, *n);
    }
    (*tls)->close();
    // The headers are dropped: an answer ending in "\r\n\r\nok\n" yields "OK ok\n"; with no blank
    // line the whole answer follows "OK ".
    auto body = answer.find("\r\n\r\n");
    return "OK " + (body == std::string::npos ? answer : answer.substr(body + 4));
}

// The same with a context built from `sources`.
std::string fetchOverTLS(const std::string& host, int port, const std::string& name, const pc::TrustSources& sources) {
    auto context = pc::buildClientContext(sources, Deadline::after(10s), pc::Waiter::plain());
    // The prefix tells a failure to load the trust sources apart from a failed handshake.
    if (!context) return "no context: " + context.error().text;
    return fetchOverTLS(host, port, name, **context);
}

class TLSTest : public pctest::TestAuthoritySuite {
protected:
    // Runs once for the suite; the two extra leaves come from the same authority as `good`, so
    // only their names or dates differ.
    static void SetUpTestSuite() {
        TestAuthoritySuite::SetUpTestSuite();
        pctest::TestCA::Leaf other;
        other.commonName = "other.example";
        other.dnsNames = {"other.example"};
        other.ipAddresses = {"192.0.2.1"};
        otherName = ca->issue("other", other);
        pctest::TestCA::Leaf expired;
        // Both bounds lie in the past, so the certificate ran out a day before the test.
        expired.notBefore = -48h;
        expired.notAfter = -24h;
        expiredCert = ca->issue("expired", expired);
        // A directory whose certificate file has no hashed name.
        std::filesystem::create_directories(dir->file("certdir"));
        // The trust-directory case lists a missing directory first and then this one, so it passes
        // only if the missing one is skipped and the authority is found in a file without a hashed
        // name.
        std::filesystem::copy_file(ca->certFile(), dir->file("certdir/our-authority.crt"));
    }

    // Each server gets its own directory named after it; readiness is only an EXPECT, so callers
    // check ready() again before use.
    static std::unique_ptr<pctest::NginxServer> startNginx(const std::string& name,
                                                           const pctest::CertificateFiles& cert,
                                                           std::string protocols = "TLSv1.2 TLSv1.3",
                                                           std::string ciphers = "") {
        pctest::NginxServer::Options options;
        options.directory = dir->file(name);
        options.certificate = cert;
        options.protocols = std::move(protocols);
        options.ciphers = std::move(ciphers);
        auto server = std::make_unique<pctest::NginxServer>(options);
        EXPECT_TRUE(server->ready()) << server->errorLog();
        return server;
    }

    // Shared by every test in the suite, set once in SetUpTestSuite.
    static inline pctest::CertificateFiles otherName, expiredCert;
};

TEST_F(TLSTest, VerifiedHandshakesThroughNginx) {
    auto nginx = startNginx("good", good);
    ASSERT_TRUE(nginx->ready());
    struct Case {
        const char* host;
        const char* name;
        pc::TrustSources sources;
    };
    // Names the certificate must match both as DNS names and as IP addresses, IPv6 included, plus
    // trust taken from a directory instead of a bundle.
    const Case cases[] = {
        {"127.0.0.1", "localhost", {.bundle = ca->certFile()}},
        {"localhost", "localhost", {.bundle = ca->certFile()}},
        {"127.0.0.1", "127.0.0.1", {.bundle = ca->certFile()}},
        {"::1", "::1", {.bundle = ca->certFile()}},
        {"127.0.0.1", "localhost", {.directories = {"/nonexistent", dir->file("certdir")}}},
    };
    for (const Case& c : cases) {
        // The server's body is "ok\n", so a verified fetch gives exactly "OK ok\n".
        EXPECT_EQ(fetchOverTLS(c.host, nginx->port(), c.name, c.sources), "OK ok\n")
            << c.host << " as " << c.name << " bundle " << c.sources.bundle;
    }
}

TEST_F(TLSTest, RejectedServersSayWhy) {
    auto goodServer = startNginx("good", good);
    auto otherServer = startNginx("other", otherName);
    auto expiredServer = startNginx("expired", expiredCert);
    // Old protocol versions need the lowest security level to be offered at all.
    auto oldServer = startNginx("old", good, "TLSv1 TLSv1.1", "DEFAULT:@SECLEVEL=0");
    const pc::TrustSources trusted{.bundle = ca->certFile()};
    // The system's authorities, which do not include the test's.
    const pc::TrustSources system{.bundle = X509_get_default_cert_file(),
                                  .directories = {X509_get_default_cert_dir()}};
    struct Case {
        pctest::NginxServer* server;
        const char* name;
        pc::TrustSources sources;
        std::string expected;
    };
    // Each expected text is the client's explanation, followed by OpenSSL's own reason in
    // parentheses where the case has one.
    const Case cases[] = {
        {goodServer.get(), "localhost", system,
         "tls: certificate verify failed: the certificate is signed by an authority the trust "
         "store does not hold (unable to get local issuer certificate); add that authority "
         "through SSL_CERT_FILE or SSL_CERT_DIR"},
        {otherServer.get(), "localhost", trusted,
         "tls: certificate verify failed: the certificate is valid for another name "
         "(other.example, 192.0.2.1), not for localhost"},
        {otherServer.get(), "127.0.0.1", trusted,
         "tls: certificate verify failed: the certificate is valid for another name "
         "(other.example, 192.0.2.1), not for 127.0.0.1"},
        {expiredServer.get(), "localhost", trusted,
         "tls: certificate verify failed: the certificate has expired (certificate has expired)"},
        {oldServer.get(), "localhost", trusted,
         "tls: the server offers no protocol version this client accepts; TLS 1.2 or 1.3 is "
         "needed (tlsv1 alert protocol version)"},
    };
    for (const Case& c : cases) {
        // Asserted here, inside the loop, so a server that failed to start stops the test with its
        // error log instead of producing a misleading mismatch.
        ASSERT_TRUE(c.server->ready()) << c.server->errorLog();
        EXPECT_EQ(fetchOverTLS("127.0.0.1", c.server->port(), c.name, c.sources), c.expected) << c.name;
    }
}

}  // namespace
