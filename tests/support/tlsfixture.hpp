// TLS test fixtures: a throw-away certificate authority issuing server certificates, a test
// suite that trusts one, nginx terminating TLS on a free loopback port, and an in-process TLS
// server session for scripted peers.
#pragma once

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "support/scriptedserver.hpp"
#include "support/tempdir.hpp"

namespace pctest {

struct CertificateFiles {
    std::string certFile;  // PEM certificate
    std::string keyFile;   // PEM private key
};

// A certificate authority made at test time (EC P-256 keys, SHA-256 signatures), its
// certificate and key written into `directory` as ca.pem and ca.key.
class TestCA {
public:
    struct Leaf {
        std::string commonName = "localhost";
        std::vector<std::string> dnsNames = {"localhost"};
        std::vector<std::string> ipAddresses = {"127.0.0.1", "::1"};
        // Validity relative to now; an expired certificate has both in the past.
        std::chrono::seconds notBefore = std::chrono::hours(-1);
        std::chrono::seconds notAfter = std::chrono::hours(24);
    };

    explicit TestCA(std::string directory, std::string commonName = "printer-client test CA");
    ~TestCA();
    TestCA(const TestCA&) = delete;
    TestCA& operator=(const TestCA&) = delete;

    const std::string& certFile() const { return certFile_; }
    // Issues a server certificate; writes NAME.pem and NAME.key into the directory.
    CertificateFiles issue(std::string_view name, const Leaf& leaf);
    CertificateFiles issue(std::string_view name) { return issue(name, Leaf{}); }

private:
    std::string directory_;
    std::string certFile_;
    struct Keys;
    std::unique_ptr<Keys> keys_;
};

// A test suite whose TLS peers present certificates of a throw-away authority, made once for
// the suite: `ca` in `dir`, and `good`, its certificate for localhost, 127.0.0.1 and ::1. The
// process's own trust store trusts that authority alone (SSL_CERT_FILE names it, before the
// first handshake builds that store). Derive the suite's fixture from it; a fixture that
// needs more certificates calls SetUpTestSuite() first in its own.
class TestAuthoritySuite : public testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    static inline TempDir* dir = nullptr;
    static inline TestCA* ca = nullptr;
    static inline CertificateFiles good;
};

// nginx terminating TLS on a free loopback port (127.0.0.1 and ::1), run in the foreground as
// a child process with its configuration, pid file, logs and temp paths in `directory`.
class NginxServer {
public:
    struct Options {
        std::string directory;
        CertificateFiles certificate;
        std::string protocols = "TLSv1.2 TLSv1.3";
        std::string ciphers;     // ssl_ciphers, when not empty
        // Text placed inside the server block instead of the default
        // `location / { return 200 "ok\n"; }`, e.g. a proxy_pass location with upgrade headers.
        std::string locations;
        bool listenIPv6 = true;
    };

    explicit NginxServer(Options options);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    int port() const { return port_; }
    bool ready() const { return ready_; }
    std::string errorLog() const;  // nginx's error log and its standard error, for messages

private:
    Options options_;
    int port_ = 0;
    bool ready_ = false;
    std::unique_ptr<ChildProcess> process_;
};

// The HTTP head (up to its empty line) a TLS client sends on `ssl`; empty when it does not come
// whole (at most 16 KiB).
std::string readHTTPHead(SSL* ssl);

// The server side of one TLS connection on an accepted socket, for ScriptedServer scripts.
class TLSServerSession {
public:
    // Runs the server handshake on fd (blocking); ok() tells whether it succeeded. With
    // `onlyVersion` (TLS1_2_VERSION, say) that protocol version alone is offered.
    TLSServerSession(int fd, const CertificateFiles& certificate, int onlyVersion = 0);
    ~TLSServerSession();
    TLSServerSession(const TLSServerSession&) = delete;
    TLSServerSession& operator=(const TLSServerSession&) = delete;

    bool ok() const { return ok_; }
    SSL* ssl() const { return ssl_; }
    bool write(std::string_view data);
    // Reads until the client's close_notify (true) or anything else ends the stream (false).
    bool readUntilCloseNotify(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool ok_ = false;
};

}  // namespace pctest
