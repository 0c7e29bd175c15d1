// The TLS client against nginx with certificates made at test time, and against in-process
// TLS peers for the ends of a stream. The trust store is read once per process, so every
// scenario that depends on the trust-store variables runs in a child process of its own: this
// executable started again with PC_TLS_CHILD set.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <future>
#include <thread>
#include <gtest/gtest.h>

#include "base/filedescriptor.hpp"
#include "net/tcp.hpp"
#include "net/tls.hpp"
#include "net/truststore.hpp"
#include "support/process.hpp"
#include "support/scriptedserver.hpp"
#include "support/socketio.hpp"
#include "support/tlsfixture.hpp"
#include "support/wsbytes.hpp"
#include "websocket/link.hpp"

namespace {

using namespace std::chrono_literals;
using pc::Deadline;
using pc::ErrorKind;
using pctest::ScriptedServer;

// Child side: connect, ask for "/", and print one RESULT line with what happened.
std::string fetchOverTLS(const std::string& host, const std::string& port, const std::string& name) {
    auto tcp = pc::dialTCP({host, port}, Deadline::after(10s));
    if (!tcp) return tcp.error().text;
    auto tls = pc::startTLS(std::move(*tcp), name, Deadline::after(10s));
    if (!tls) return tls.error().text;
    (*tls)->setDeadline(Deadline::after(10s));
    if (auto s = (*tls)->write("GET / HTTP/1.0\r\nHost: localhost\r\n\r\n"); !s) return s.error().text;
    std::string answer;
    char buf[4096];
    for (;;) {
        auto n = (*tls)->read(buf);
        if (!n) break;
        answer.append(buf, *n);
    }
    (*tls)->close();
    auto body = answer.find("\r\n\r\n");
    return "OK " + (body == std::string::npos ? answer : answer.substr(body + 4));
}

int certificatesInStore() {
    auto ctx = pc::sharedClientContext();
    return ctx ? sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(*ctx))) : -1;
}

const bool childRan = [] {
    const char* child = std::getenv("PC_TLS_CHILD");
    if (!child) return false;
    if (std::getenv("PC_TLS_RECOUNT")) setenv("PC_TLS_BEFORE", std::to_string(certificatesInStore()).c_str(), 1);
    std::string result = fetchOverTLS(std::getenv("PC_TLS_HOST"), std::getenv("PC_TLS_PORT"),
                                      std::getenv("PC_TLS_NAME"));
    // With PC_TLS_RECOUNT=DIR: how many certificates the store held before and after the
    // first connection, then a second connection once every file of DIR is gone.
    if (const char* recount = std::getenv("PC_TLS_RECOUNT")) {
        int after = certificatesInStore();
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(recount))
            std::filesystem::remove(entry.path(), ignored);
        std::string again = fetchOverTLS(std::getenv("PC_TLS_HOST"), std::getenv("PC_TLS_PORT"),
                                         std::getenv("PC_TLS_NAME"));
        auto line = [](std::string text) { return text.substr(0, text.find('\n')); };
        result = "stored " + std::string(std::getenv("PC_TLS_BEFORE")) + " then " + std::to_string(after) +
                 "; " + line(result) + "; again " + line(again);
    }
    std::fprintf(stderr, "RESULT: %s\n", result.c_str());
    std::fflush(stderr);
    _exit(0);
}();

std::string selfPath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

struct TrustEnv {
    std::string certFile;  // SSL_CERT_FILE, unset when empty
    std::string certDir;   // SSL_CERT_DIR, unset when empty
};

// Runs one connection in a fresh process with the given trust-store variables (and extra
// variables for the child).
std::string runChild(const std::string& host, int port, const std::string& name, const TrustEnv& env,
                     std::vector<std::string> extraEnv = {}) {
    pctest::ChildProcess::Options options;
    options.argv = {selfPath()};
    options.setEnv = {"PC_TLS_CHILD=1", "PC_TLS_HOST=" + host, "PC_TLS_PORT=" + std::to_string(port),
                      "PC_TLS_NAME=" + name};
    options.unsetEnv = {"SSL_CERT_FILE", "SSL_CERT_DIR"};
    if (!env.certFile.empty()) options.setEnv.push_back("SSL_CERT_FILE=" + env.certFile);
    if (!env.certDir.empty()) options.setEnv.push_back("SSL_CERT_DIR=" + env.certDir);
    for (auto& e : extraEnv) options.setEnv.push_back(std::move(e));
    pctest::ChildProcess child(std::move(options));
    auto status = child.wait(30s);
    std::string out = child.output();
    if (status != 0) return "child failed: " + out;
    auto at = out.find("RESULT: ");
    if (at == std::string::npos) return "no result: " + out;
    auto end = out.find('\n', at);
    return out.substr(at + 8, end - at - 8);
}

class TLSTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new pctest::TempDir();
        ca = new pctest::TestCA(dir->path());
        good = ca->issue("server");
        pctest::TestCA::Leaf other;
        other.commonName = "other.example";
        other.dnsNames = {"other.example"};
        other.ipAddresses = {"192.0.2.1"};
        otherName = ca->issue("other", other);
        pctest::TestCA::Leaf expired;
        expired.notBefore = -48h;
        expired.notAfter = -24h;
        expiredCert = ca->issue("expired", expired);
        // A directory whose certificate file has no hashed name.
        std::filesystem::create_directories(dir->file("certdir"));
        std::filesystem::copy_file(ca->certFile(), dir->file("certdir/our-authority.crt"));
        // In-process connections trust the test authority; set before the first handshake.
        setenv("SSL_CERT_FILE", ca->certFile().c_str(), 1);
        unsetenv("SSL_CERT_DIR");
    }
    static void TearDownTestSuite() {
        delete ca;
        delete dir;
    }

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

    static inline pctest::TempDir* dir = nullptr;
    static inline pctest::TestCA* ca = nullptr;
    static inline pctest::CertificateFiles good, otherName, expiredCert;
};

TEST_F(TLSTest, VerifiedHandshakesThroughNginx) {
    auto nginx = startNginx("good", good);
    ASSERT_TRUE(nginx->ready());
    struct Case {
        const char* host;
        const char* name;
        TrustEnv env;
    };
    const Case cases[] = {
        {"127.0.0.1", "localhost", {ca->certFile(), ""}},
        {"localhost", "localhost", {ca->certFile(), ""}},
        {"127.0.0.1", "127.0.0.1", {ca->certFile(), ""}},
        {"::1", "[::1]", {ca->certFile(), ""}},
        {"127.0.0.1", "localhost", {"", "/nonexistent:" + dir->file("certdir")}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runChild(c.host, nginx->port(), c.name, c.env), "OK ok")
            << c.host << " as " << c.name << " SSL_CERT_FILE=" << c.env.certFile
            << " SSL_CERT_DIR=" << c.env.certDir;
    }
}

// "HASH.N" for a certificate file, as `openssl rehash` names its link.
std::string hashedName(const std::string& certFile, int n = 0) {
    FILE* f = std::fopen(certFile.c_str(), "r");
    X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.%d", cert ? X509_subject_name_hash(cert) : 0ul, n);
    X509_free(cert);
    return name;
}

// Changes a file's status time until it is later than the link's, however coarse the clock.
bool changeAfter(const std::string& file, const std::string& link) {
    struct stat l {}, f {};
    if (lstat(link.c_str(), &l) != 0) return false;
    for (int i = 0; i < 100000; ++i) {
        if (chmod(file.c_str(), i % 2 ? 0644 : 0600) != 0 || stat(file.c_str(), &f) != 0) return false;
        if (f.st_ctim.tv_sec > l.st_ctim.tv_sec ||
            (f.st_ctim.tv_sec == l.st_ctim.tv_sec && f.st_ctim.tv_nsec > l.st_ctim.tv_nsec))
            return true;
    }
    return false;
}

// A certificate directory: nothing is decoded before a chain asks for a subject, a stale or
// wrong hashed name hides no certificate, and each file is read once (the second connection
// finds the certificate with the directory emptied).
TEST_F(TLSTest, CertificateDirectoryReadWhenNeededAndOnce) {
    auto nginx = startNginx("good", good);
    ASSERT_TRUE(nginx->ready());
    namespace fs = std::filesystem;
    // A fresh hashed link beside the file it names, as `openssl rehash` leaves a directory.
    fs::create_directories(dir->file("linked"));
    fs::copy_file(ca->certFile(), dir->file("linked/authority.pem"));
    fs::create_symlink("authority.pem", dir->file("linked/" + hashedName(ca->certFile())));
    // The same, but the file changed after the link was made: its hash may be another now.
    fs::create_directories(dir->file("stale"));
    fs::copy_file(ca->certFile(), dir->file("stale/authority.pem"));
    fs::create_symlink("authority.pem", dir->file("stale/" + hashedName(ca->certFile())));
    ASSERT_TRUE(changeAfter(dir->file("stale/authority.pem"), dir->file("stale/" + hashedName(ca->certFile()))));
    // A plain file under a hashed name that is not its subject's.
    fs::create_directories(dir->file("misnamed"));
    fs::copy_file(ca->certFile(), dir->file("misnamed/00000000.0"));
    // A link whose file lies outside the directory.
    fs::create_directories(dir->file("outside"));
    fs::create_symlink(ca->certFile(), dir->file("outside/" + hashedName(ca->certFile())));
    struct Case {
        const char* directory;
        const char* expected;
    };
    const Case cases[] = {
        {"linked", "stored 0 then 1; OK ok; again OK ok"},
        {"stale", "stored 0 then 1; OK ok; again OK ok"},
        {"misnamed", "stored 0 then 1; OK ok; again OK ok"},
        {"outside", "stored 0 then 1; OK ok; again OK ok"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runChild("127.0.0.1", nginx->port(), "localhost", {dir->file("empty.pem"), dir->file(c.directory)},
                           {std::string("PC_TLS_RECOUNT=") + dir->file(c.directory)}),
                  c.expected)
            << c.directory;
    }
}

TEST_F(TLSTest, RejectedServersSayWhy) {
    auto goodServer = startNginx("good", good);
    auto otherServer = startNginx("other", otherName);
    auto expiredServer = startNginx("expired", expiredCert);
    // Old protocol versions need the lowest security level to be offered at all.
    auto oldServer = startNginx("old", good, "TLSv1 TLSv1.1", "DEFAULT:@SECLEVEL=0");
    const std::string trusted = ca->certFile();
    struct Case {
        pctest::NginxServer* server;
        const char* name;
        std::string certFile;
        std::string expected;
    };
    const Case cases[] = {
        {goodServer.get(), "localhost", "",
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
        ASSERT_TRUE(c.server->ready()) << c.server->errorLog();
        EXPECT_EQ(runChild("127.0.0.1", c.server->port(), c.name, {c.certFile, ""}), c.expected)
            << c.name;
    }
}

// The server never answers the ClientHello.
TEST_F(TLSTest, HandshakeCutByTheDeadline) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ScriptedServer server([released](int&) { released.wait_for(30s); });
    auto tcp = pc::dialTCP({"127.0.0.1", std::to_string(server.port())}, Deadline::after(5s));
    ASSERT_TRUE(tcp.has_value()) << tcp.error().text;
    auto tls = pc::startTLS(std::move(*tcp), "localhost", Deadline::after(300ms));
    release.set_value();
    ASSERT_FALSE(tls.has_value());
    EXPECT_EQ(tls.error().text, "tls: handshake deadline exceeded");
    EXPECT_TRUE(tls.error().is(ErrorKind::timeout));
}

// Peers that do not complete a TLS handshake.
TEST_F(TLSTest, HandshakeWithoutATLSServer) {
    struct Case {
        const char* what;
        bool answerHTTP;
        const char* expectedStart;
    };
    const Case cases[] = {
        {"plain HTTP answer", true, "tls: the server did not answer with TLS; is the port one for plain connections?"},
        {"connection closed", false, "tls: the server closed the connection during the handshake"},
    };
    for (const Case& c : cases) {
        ScriptedServer server([&](int& fd) {
            // The whole ClientHello record, so that closing sends FIN rather than a reset.
            std::string header = pctest::readExactly(fd, 5);
            if (header.size() == 5)
                pctest::readExactly(fd, static_cast<unsigned char>(header[3]) * 256u + static_cast<unsigned char>(header[4]));
            if (c.answerHTTP) pctest::writeAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        });
        auto tcp = pc::dialTCP({"127.0.0.1", std::to_string(server.port())}, Deadline::after(5s));
        ASSERT_TRUE(tcp.has_value()) << tcp.error().text;
        auto tls = pc::startTLS(std::move(*tcp), "localhost", Deadline::after(5s));
        ASSERT_FALSE(tls.has_value()) << c.what;
        EXPECT_TRUE(tls.error().text.starts_with(c.expectedStart)) << c.what << ": " << tls.error().text;
    }
}

// SNI goes out for a name and never for an address.
TEST_F(TLSTest, ServerNameIndicationOnlyForNames) {
    for (auto [name, expected] : {std::pair{"localhost", "localhost"}, std::pair{"127.0.0.1", ""}}) {
        std::promise<std::string> seen;
        ScriptedServer server([&](int& fd) {
            pctest::TLSServerSession session(fd, good);
            const char* sni = session.ok() ? SSL_get_servername(session.ssl(), TLSEXT_NAMETYPE_host_name) : "(failed)";
            seen.set_value(sni ? sni : "");
            session.readUntilCloseNotify();
        });
        auto tcp = pc::dialTCP({"127.0.0.1", std::to_string(server.port())}, Deadline::after(5s));
        ASSERT_TRUE(tcp.has_value()) << tcp.error().text;
        auto tls = pc::startTLS(std::move(*tcp), name, Deadline::after(5s));
        ASSERT_TRUE(tls.has_value()) << tls.error().text;
        auto got = seen.get_future();
        ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(got.get(), expected) << name;
    }
}

TEST_F(TLSTest, CloseSendsCloseNotifyOnce) {
    std::promise<bool> closeNotify;
    ScriptedServer server([&](int& fd) {
        pctest::TLSServerSession session(fd, good);
        session.write("hi");
        closeNotify.set_value(session.readUntilCloseNotify());
    });
    auto tcp = pc::dialTCP({"127.0.0.1", std::to_string(server.port())}, Deadline::after(5s));
    ASSERT_TRUE(tcp.has_value()) << tcp.error().text;
    auto tls = pc::startTLS(std::move(*tcp), "localhost", Deadline::after(5s));
    ASSERT_TRUE(tls.has_value()) << tls.error().text;
    char buf[8];
    auto n = (*tls)->read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().text;
    EXPECT_EQ(std::string(buf, *n), "hi");
    (*tls)->close();
    (*tls)->close();
    auto got = closeNotify.get_future();
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(got.get());
    EXPECT_FALSE((*tls)->read(buf).has_value());
    EXPECT_FALSE((*tls)->write("x").has_value());
}

// One read hands on every record that has arrived, and the end that came with them is
// reported by the read after.
TEST_F(TLSTest, ReadTakesEveryRecordThatHasArrived) {
    std::promise<void> written;
    ScriptedServer server([&](int& fd) {
        pctest::TLSServerSession session(fd, good);
        for (const char* record : {"one", "two", "three"}) session.write(record);
        SSL_shutdown(session.ssl());
        written.set_value();
        pctest::readUntilClosed(fd);
    });
    auto tcp = pc::dialTCP({"127.0.0.1", std::to_string(server.port())}, Deadline::after(5s));
    ASSERT_TRUE(tcp.has_value()) << tcp.error().text;
    auto tls = pc::startTLS(std::move(*tcp), "localhost", Deadline::after(5s));
    ASSERT_TRUE(tls.has_value()) << tls.error().text;
    ASSERT_EQ(written.get_future().wait_for(10s), std::future_status::ready);
    (*tls)->setReadDeadline(Deadline::after(5s));
    char buf[64];
    auto n = (*tls)->read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().text;
    EXPECT_EQ(std::string(buf, *n), "onetwothree");
    n = (*tls)->read(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().is(ErrorKind::endOfStream)) << n.error().text;
}

// How the server ends the stream decides what the client's read reports.
TEST_F(TLSTest, EndsOfTheStream) {
    enum class End { closeNotify, tcpBetweenRecords, tcpInsideRecord };
    struct Case {
        const char* what;
        End end;
        ErrorKind kind;
        const char* text;
    };
    const Case cases[] = {
        {"close_notify", End::closeNotify, ErrorKind::endOfStream, "EOF"},
        {"TCP end between records", End::tcpBetweenRecords, ErrorKind::endOfStream, "EOF"},
        {"TCP end inside a record", End::tcpInsideRecord, ErrorKind::unexpectedEOF, "unexpected EOF"},
    };
    for (const Case& c : cases) {
        ScriptedServer server([&](int& fd) {
            pctest::TLSServerSession session(fd, good);
            session.write("data");
            if (c.end == End::closeNotify) {
                SSL_shutdown(session.ssl());
                pctest::readUntilClosed(fd);
            } else if (c.end == End::tcpInsideRecord) {
                // An application-data record header promising 64 bytes, then 10 of them.
                pctest::writeAll(fd, std::string("\x17\x03\x03\x00\x40", 5) + std::string(10, 'z'));
            }
        });
        auto tcp = pc::dialTCP({"127.0.0.1", std::to_string(server.port())}, Deadline::after(5s));
        ASSERT_TRUE(tcp.has_value()) << tcp.error().text;
        auto tls = pc::startTLS(std::move(*tcp), "localhost", Deadline::after(5s));
        ASSERT_TRUE(tls.has_value()) << tls.error().text;
        (*tls)->setReadDeadline(Deadline::after(10s));
        char buf[16];
        auto n = (*tls)->read(buf);
        ASSERT_TRUE(n.has_value()) << c.what << ": " << n.error().text;
        EXPECT_EQ(std::string(buf, *n), "data");
        n = (*tls)->read(buf);
        ASSERT_FALSE(n.has_value()) << c.what;
        EXPECT_EQ(n.error().text, c.text) << c.what;
        EXPECT_TRUE(n.error().is(c.kind)) << c.what;
    }
}

// A read deadline and a wake-up pass through to the socket and leave the connection usable.
TEST_F(TLSTest, DeadlineAndStopPassThrough) {
    std::promise<void> goOn;
    std::shared_future<void> mayWrite = goOn.get_future().share();
    ScriptedServer server([&, mayWrite](int& fd) {
        pctest::TLSServerSession session(fd, good);
        mayWrite.wait_for(10s);
        session.write("late");
        session.readUntilCloseNotify();
    });
    pc::StopRequest stop;
    pc::Waiter waiter(&stop);
    auto tcp = pc::dialTCP({"127.0.0.1", std::to_string(server.port())}, Deadline::after(5s));
    ASSERT_TRUE(tcp.has_value()) << tcp.error().text;
    auto tls = pc::startTLS(std::move(*tcp), "localhost", Deadline::after(5s), waiter);
    ASSERT_TRUE(tls.has_value()) << tls.error().text;
    char buf[16];
    (*tls)->setReadDeadline(Deadline::after(200ms));
    auto n = (*tls)->read(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().is(ErrorKind::timeout));
    EXPECT_EQ(n.error().text, "read tcp " + (*tls)->addresses() + ": i/o timeout");

    (*tls)->setReadDeadline(Deadline::none());
    stop.request();
    n = (*tls)->read(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().is(ErrorKind::stopped)) << n.error().text;

    goOn.set_value();
    (*tls)->setStopEnds(false);
    (*tls)->setReadDeadline(Deadline::after(10s));
    n = (*tls)->read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().text;
    EXPECT_EQ(std::string(buf, *n), "late");
}

// The server side of one TLS 1.2 connection, the last version with renegotiation.
class TLS12Server {
public:
    TLS12Server(int fd, const pctest::CertificateFiles& certificate)
        : fd_(fd), session_(fd, certificate, TLS1_2_VERSION), ssl_(session_.ssl()), ok_(session_.ok()) {}

    bool ok() const { return ok_; }
    bool write(std::string_view data) { return session_.write(data); }
    // Exactly n bytes, or fewer when the stream ends first.
    std::string read(size_t n) {
        std::string out(n, '\0');
        size_t got = 0;
        while (ok_ && got < n) {
            size_t k = 0;
            if (SSL_read_ex(ssl_, out.data() + got, n - got, &k) != 1) break;
            got += k;
        }
        out.resize(got);
        return out;
    }
    // Asks the client for a new handshake and takes part in it; true once it has completed.
    bool renegotiate(std::chrono::milliseconds timeout) {
        if (!ok_ || SSL_renegotiate(ssl_) != 1) return false;
        int flags = fcntl(fd_, F_GETFL);
        fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
        auto end = std::chrono::steady_clock::now() + timeout;
        bool done = false;
        for (bool first = true; !done && std::chrono::steady_clock::now() < end; first = false) {
            // The first call sends the HelloRequest; reads then carry the handshake along.
            char c;
            size_t k = 0;
            int rc = first ? SSL_do_handshake(ssl_) : SSL_read_ex(ssl_, &c, 1, &k);
            if (rc != 1) {
                int err = SSL_get_error(ssl_, rc);
                if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
            }
            done = !first && SSL_renegotiate_pending(ssl_) == 0;
            if (!done) {
                pollfd p{fd_, POLLIN, 0};
                ::poll(&p, 1, 100);
            }
        }
        ERR_clear_error();
        fcntl(fd_, F_SETFL, flags);
        return done;
    }

private:
    int fd_;
    pctest::TLSServerSession session_;
    SSL* ssl_;
    bool ok_;
};

// A renegotiation that the server starts more than a second after the client's last pong
// goes through: the pong's write deadline did not stay behind on the connection.
TEST_F(TLSTest, RenegotiationLongAfterAPong) {
    std::promise<bool> renegotiated;
    ScriptedServer server([&](int& fd) {
        TLS12Server tls(fd, good);
        if (!tls.write(pctest::serverFrame(0x89, "p")) || tls.read(7).size() != 7) {
            renegotiated.set_value(false);
            return;
        }
        // Nothing to wait for: the time itself is what the pong's deadline must not outlive.
        std::this_thread::sleep_for(1200ms);
        bool done = tls.renegotiate(10s);
        renegotiated.set_value(done);
        if (done) tls.write(pctest::serverFrame(0x81, "after renegotiation"));
        pctest::readUntilClosed(fd);
    });
    auto tcp = pc::dialTCP({"127.0.0.1", std::to_string(server.port())}, Deadline::after(5s));
    ASSERT_TRUE(tcp.has_value()) << tcp.error().text;
    auto tls = pc::startTLS(std::move(*tcp), "localhost", Deadline::after(5s));
    ASSERT_TRUE(tls.has_value()) << tls.error().text;
    (*tls)->setDeadline(Deadline::none());
    (*tls)->setReadDeadline(Deadline::after(20s));  // only so that a broken link cannot hang the test
    pc::Link link(std::move(*tls), pc::BufferedReader(), false);
    auto m = link.read();
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->payload, "after renegotiation");
    auto done = renegotiated.get_future();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(done.get());
}

// Plain transport whose writes fail with a passed deadline once `failWrites` is set.
class WritesTimeOut : public pc::Transport {
public:
    WritesTimeOut(std::unique_ptr<pc::Transport> inner, std::shared_ptr<std::atomic<bool>> failWrites)
        : inner_(std::move(inner)), failWrites_(std::move(failWrites)) {}
    pc::Result<size_t> read(std::span<char> buf) override { return inner_->read(buf); }
    pc::Status write(std::string_view data) override {
        if (*failWrites_) return pc::fail(pc::networkError("write", addresses(), pc::timeoutCause, ErrorKind::timeout));
        return inner_->write(data);
    }
    void setReadDeadline(Deadline d) override { inner_->setReadDeadline(d); }
    void setWriteDeadline(Deadline d) override { inner_->setWriteDeadline(d); }
    void setWaiter(const pc::Waiter& waiter) override { inner_->setWaiter(waiter); }
    void setStopEnds(bool stopEnds) override { inner_->setStopEnds(stopEnds); }
    void close() override { inner_->close(); }
    std::string addresses() const override { return inner_->addresses(); }

private:
    std::unique_ptr<pc::Transport> inner_;
    std::shared_ptr<std::atomic<bool>> failWrites_;
};

// A read that fails because the connection under TLS failed says how it failed, also when
// the failure was a write that the TLS layer made on its own during the read.
TEST_F(TLSTest, ReadFailingInTheTransportBelowSaysHow) {
    ScriptedServer server([&](int& fd) {
        TLS12Server tls(fd, good);
        if (!tls.write("first")) return;
        tls.renegotiate(5s);
        pctest::readUntilClosed(fd);
    });
    auto tcp = pc::dialTCP({"127.0.0.1", std::to_string(server.port())}, Deadline::after(5s));
    ASSERT_TRUE(tcp.has_value()) << tcp.error().text;
    auto failWrites = std::make_shared<std::atomic<bool>>(false);
    auto tls = pc::startTLS(std::make_unique<WritesTimeOut>(std::move(*tcp), failWrites), "localhost",
                            Deadline::after(5s));
    ASSERT_TRUE(tls.has_value()) << tls.error().text;
    (*tls)->setDeadline(Deadline::after(10s));
    char buf[16];
    auto n = (*tls)->read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().text;
    EXPECT_EQ(std::string(buf, *n), "first");
    *failWrites = true;
    n = (*tls)->read(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().text, "write tcp " + (*tls)->addresses() + ": i/o timeout");
}

}  // namespace
