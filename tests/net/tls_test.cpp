// The TLS client against nginx with certificates made at test time, and against in-process
// TLS peers for the ends of a stream. Connections that need a trust store of their own build
// a context for it; the others share the process's, which trusts the test authority.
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

// Connects, asks for "/" and reads to the end: "OK " and the body, or the error's text.
std::string fetchOverTLS(const std::string& host, int port, const std::string& name, pc::ClientContext& context) {
    auto tcp = pc::dialTCP({host, std::to_string(port)}, Deadline::after(10s));
    if (!tcp) return tcp.error().text;
    auto tls = pc::startTLS(std::move(*tcp), name, Deadline::after(10s), pc::Waiter::plain(), context);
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

// The same with a context built from `sources`.
std::string fetchOverTLS(const std::string& host, int port, const std::string& name, const pc::TrustSources& sources) {
    auto context = pc::buildClientContext(sources, Deadline::after(10s), pc::Waiter::plain());
    if (!context) return "no context: " + context.error().text;
    return fetchOverTLS(host, port, name, **context);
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
        pc::TrustSources sources;
    };
    const Case cases[] = {
        {"127.0.0.1", "localhost", {.bundle = ca->certFile()}},
        {"localhost", "localhost", {.bundle = ca->certFile()}},
        {"127.0.0.1", "127.0.0.1", {.bundle = ca->certFile()}},
        {"::1", "[::1]", {.bundle = ca->certFile()}},
        {"127.0.0.1", "localhost", {.directories = {"/nonexistent", dir->file("certdir")}}},
    };
    for (const Case& c : cases) {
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
        ASSERT_TRUE(c.server->ready()) << c.server->errorLog();
        EXPECT_EQ(fetchOverTLS("127.0.0.1", c.server->port(), c.name, c.sources), c.expected) << c.name;
    }
}

// The server never answers the ClientHello.
TEST_F(TLSTest, HandshakeCutByTheDeadline) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ScriptedServer server([released](int&) { released.wait_for(30s); });
    auto tcp = pc::dialTCP({"127.0.0.1", std::to_string(server.port())}, Deadline::after(5s));
    ASSERT_TRUE(tcp.has_value()) << tcp.error().text;
    auto tls = pc::startTLS(std::move(*tcp), "localhost", Deadline::after(300ms), pc::Waiter::plain());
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
        auto tls = pc::startTLS(std::move(*tcp), "localhost", Deadline::after(5s), pc::Waiter::plain());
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
        auto tls = pc::startTLS(std::move(*tcp), name, Deadline::after(5s), pc::Waiter::plain());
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
    auto tls = pc::startTLS(std::move(*tcp), "localhost", Deadline::after(5s), pc::Waiter::plain());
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
    auto tls = pc::startTLS(std::move(*tcp), "localhost", Deadline::after(5s), pc::Waiter::plain());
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
        auto tls = pc::startTLS(std::move(*tcp), "localhost", Deadline::after(5s), pc::Waiter::plain());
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
    auto tls = pc::startTLS(std::move(*tcp), "localhost", Deadline::after(5s), pc::Waiter::plain());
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
                            Deadline::after(5s), pc::Waiter::plain());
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
