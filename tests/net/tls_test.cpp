// The TLS client against in-process TLS peers on loopback, with certificates made at test
// time: what a failed handshake reports, the handshake's deadline, SNI, the ends of a stream,
// deadlines, the stop and renegotiation. The connections share the process's trust store,
// which trusts the test authority.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <gtest/gtest.h>

#include "net/tcp.hpp"
#include "net/tls.hpp"
#include "net/tlserror.hpp"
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

// The suite set-up supplies the test authority and the `good` certificate that the servers below
// present.
class TLSTest : public pctest::TestAuthoritySuite {};

TEST(HandshakeFailure, WhatAFailedHandshakeReports) {
    // Errors built with the same helpers the client uses, so each expected text and kind can be
    // compared whole.
    const pc::Error readTimeout = pc::networkError("read", "L->R", pc::timeoutCause, ErrorKind::timeout);
    const pc::Error reset = pc::networkError("read", "L->R", "read: connection reset by peer");
    const pc::Error eof = pc::endOfStream();
    const pc::Error stopped = pc::stoppedByRequest();
    const pc::Error untrusted = pc::tlsError("certificate verify failed: ...");
    struct Case {
        const char* name;
        pc::HandshakeOutcome outcome;
        std::string text;
        ErrorKind kind;
    };
    // The rows give an order of precedence: a cut trust-store search beats all; a timeout in the
    // inner read or write becomes the handshake deadline, even over a failed chain; a stop beats
    // the library's reason; a chain failure keeps its own words; known library reasons get an
    // explanation with the detail in brackets, others the detail after "handshake failed"; an
    // unexpected-EOF reason means the server closed; a transport error with no library reason
    // passes through; nothing at all gives the bare text.
    const Case cases[] = {
        {"a trust-store read cut short wins", {.trustSearchCut = stopped, .innerRead = readTimeout}, stopped.text, ErrorKind::stopped},
        {"the deadline", {.innerRead = readTimeout, .verifyFailure = untrusted}, "tls: handshake deadline exceeded", ErrorKind::timeout},
        {"the deadline of a write", {.innerWrite = readTimeout}, "tls: handshake deadline exceeded", ErrorKind::timeout},
        {"a stop", {.innerWrite = stopped, .sslReason = SSL_R_WRONG_VERSION_NUMBER}, stopped.text, ErrorKind::stopped},
        {"the chain", {.verifyFailure = untrusted, .sslReason = SSL_R_CERTIFICATE_VERIFY_FAILED}, untrusted.text, ErrorKind::other},
        {"an old server", {.sslReason = SSL_R_TLSV1_ALERT_PROTOCOL_VERSION, .sslDetail = "tlsv1 alert protocol version"},
         "tls: the server offers no protocol version this client accepts; TLS 1.2 or 1.3 is needed (tlsv1 alert protocol version)", ErrorKind::other},
        {"plain HTTP", {.sslReason = SSL_R_WRONG_VERSION_NUMBER, .sslDetail = "wrong version number"},
         "tls: the server did not answer with TLS; is the port one for plain connections? (wrong version number)", ErrorKind::other},
        {"another library reason", {.sslReason = SSL_R_BAD_PACKET, .sslDetail = "bad packet"}, "tls: handshake failed: bad packet", ErrorKind::other},
        {"the end of the stream", {.innerRead = eof, .sslReason = SSL_R_UNEXPECTED_EOF_WHILE_READING},
         "tls: the server closed the connection during the handshake", ErrorKind::other},
        {"the transport's own failure", {.innerRead = reset}, reset.text, ErrorKind::other},
        {"nothing said", {}, "tls: handshake failed", ErrorKind::other},
    };
    for (const Case& c : cases) {
        pc::Error e = pc::handshakeFailure(c.outcome);
        EXPECT_EQ(e.text, c.text) << c.name;
        EXPECT_EQ(e.kind, c.kind) << c.name;
    }
}

// The server never answers the ClientHello.
TEST_F(TLSTest, HandshakeCutByTheDeadline) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The server accepts, then stays silent until released, for at most 30 s.
    ScriptedServer server([released](int&) { released.wait_for(30s); });
    auto tcp = pc::dialTCP({"127.0.0.1", std::to_string(server.port())}, Deadline::after(5s), pc::Waiter::plain());
    ASSERT_TRUE(tcp.has_value()) << tcp.error().text;
    auto tls = pc::startTLS(std::move(tcp->transport), "localhost", Deadline::after(300ms));
    // Released only after startTLS has returned, so the server stays silent for the whole 300 ms
    // handshake.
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
        // The handler reads the ClientHello, then either answers with plain HTTP or returns and
        // closes.
        ScriptedServer server([&](int& fd) {
            // The whole ClientHello record, so that closing sends FIN rather than a reset.
            std::string header = pctest::readExactly(fd, 5);
            if (header.size() == 5)
                pctest::readExactly(fd, static_cast<unsigned char>(header[3]) * 256u + static_cast<unsigned char>(header[4]));
            if (c.answerHTTP) pctest::writeAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        });
        auto tcp = pc::dialTCP({"127.0.0.1", std::to_string(server.port())}, Deadline::after(5s), pc::Waiter::plain());
        ASSERT_TRUE(tcp.has_value()) << tcp.error().text;
        auto tls = pc::startTLS(std::move(tcp->transport), "localhost", Deadline::after(5s));
        ASSERT_FALSE(tls.has_value()) << c.what;
        EXPECT_TRUE(tls.error().text.starts_with(c.expectedStart)) << c.what << ": " << tls.error().text;
    }
}

// SNI goes out for a name and never for an address.
TEST_F(TLSTest, ServerNameIndicationOnlyForNames) {
    // For the name the server must see "localhost"; for the IPv4 literal no server name at all,
    // reported as the empty text.
    for (auto [name, expected] : {std::pair{"localhost", "localhost"}, std::pair{"127.0.0.1", ""}}) {
        std::promise<std::string> seen;
        ScriptedServer server([&](int& fd) {
            pctest::TLSServerSession session(fd, good);
            // A failed handshake on the server side reports "(failed)", which matches neither
            // expectation.
            const char* sni = session.ok() ? SSL_get_servername(session.ssl(), TLSEXT_NAMETYPE_host_name) : "(failed)";
            seen.set_value(sni ? sni : "");
            session.readUntilCloseNotify();
        });
        auto tcp = pc::dialTCP({"127.0.0.1", std::to_string(server.port())}, Deadline::after(5s), pc::Waiter::plain());
        ASSERT_TRUE(tcp.has_value()) << tcp.error().text;
        auto tls = pc::startTLS(std::move(tcp->transport), name, Deadline::after(5s));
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
        // Set once the server has read up to the client's close_notify, true if one arrived.
        closeNotify.set_value(session.readUntilCloseNotify());
    });
    auto tcp = pc::dialTCP({"127.0.0.1", std::to_string(server.port())}, Deadline::after(5s), pc::Waiter::plain());
    ASSERT_TRUE(tcp.has_value()) << tcp.error().text;
    auto tls = pc::startTLS(std::move(tcp->transport), "localhost", Deadline::after(5s));
    ASSERT_TRUE(tls.has_value()) << tls.error().text;
    char buf[8];
    auto n = (*tls)->read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().text;
    EXPECT_EQ(std::string(buf, *n), "hi");
    (*tls)->close();
    (*tls)->close();
    // The second close above must be harmless; once closed, reads and writes on the connection
    // fail.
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
        // The close_notify follows the three records, so the client's second read reports the end.
        SSL_shutdown(session.ssl());
        written.set_value();
        pctest::readUntilClosed(fd);
    });
    auto tcp = pc::dialTCP({"127.0.0.1", std::to_string(server.port())}, Deadline::after(5s), pc::Waiter::plain());
    ASSERT_TRUE(tcp.has_value()) << tcp.error().text;
    auto tls = pc::startTLS(std::move(tcp->transport), "localhost", Deadline::after(5s));
    ASSERT_TRUE(tls.has_value()) << tls.error().text;
    // All three records and the close_notify are sent before the client reads; one read must then
    // hand on all of them together.
    ASSERT_EQ(written.get_future().wait_for(10s), std::future_status::ready);
    (*tls)->setReadDeadline(Deadline::after(5s));
    char buf[64];
    // 64 bytes hold "onetwothree" with room to spare, so only the end is left for the second read.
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
            // In the TCP-between-records case the handler simply returns after the record, so the
            // connection ends without any close_notify.
            if (c.end == End::closeNotify) {
                SSL_shutdown(session.ssl());
                pctest::readUntilClosed(fd);
            } else if (c.end == End::tcpInsideRecord) {
                // An application-data record header promising 64 bytes, then 10 of them.
                pctest::writeAll(fd, pctest::bytes({0x17, 0x03, 0x03, 0x00, 0x40}) + std::string(10, 'z'));
            }
        });
        auto tcp = pc::dialTCP({"127.0.0.1", std::to_string(server.port())}, Deadline::after(5s), pc::Waiter::plain());
        ASSERT_TRUE(tcp.has_value()) << tcp.error().text;
        auto tls = pc::startTLS(std::move(tcp->transport), "localhost", Deadline::after(5s));
        ASSERT_TRUE(tls.has_value()) << tls.error().text;
        (*tls)->setReadDeadline(Deadline::after(10s));
        char buf[16];
        auto n = (*tls)->read(buf);
        ASSERT_TRUE(n.has_value()) << c.what << ": " << n.error().text;
        EXPECT_EQ(std::string(buf, *n), "data");
        n = (*tls)->read(buf);
        ASSERT_FALSE(n.has_value()) << c.what;
        // The three ends map to two kinds: a close_notify and a TCP end at a record boundary are
        // both EOF; only a TCP end partway through a record is unexpected EOF.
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
        // The server stays silent after the handshake until goOn, so the first two reads find
        // nothing.
        mayWrite.wait_for(10s);
        session.write("late");
        session.readUntilCloseNotify();
    });
    pc::StopRequest stop;
    pc::Waiter waiter(&stop);
    auto tcp = pc::dialTCP({"127.0.0.1", std::to_string(server.port())}, Deadline::after(5s), waiter);
    ASSERT_TRUE(tcp.has_value()) << tcp.error().text;
    auto tls = pc::startTLS(std::move(tcp->transport), "localhost", Deadline::after(5s));
    ASSERT_TRUE(tls.has_value()) << tls.error().text;
    char buf[16];
    (*tls)->setReadDeadline(Deadline::after(200ms));
    auto n = (*tls)->read(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().is(ErrorKind::timeout));
    // The timeout text is the same the plain socket gives, naming the TCP addresses under the TLS
    // layer.
    EXPECT_EQ(n.error().text, "read tcp " + (*tls)->addresses() + ": i/o timeout");

    (*tls)->setReadDeadline(Deadline::none());
    // With no deadline left, the stop requested before the read ends it as stopped.
    stop.request();
    n = (*tls)->read(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().is(ErrorKind::stopped)) << n.error().text;

    // The server may now write "late"; keepWaiting lets the next read wait for it, though the stop
    // is still requested.
    goOn.set_value();
    (*tls)->setOnStop(pc::OnStop::keepWaiting());
    (*tls)->setReadDeadline(Deadline::after(10s));
    n = (*tls)->read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().text;
    EXPECT_EQ(std::string(buf, *n), "late");
}

// The server side of one TLS 1.2 connection, the last version with renegotiation.
class TLS12Server {
public:
    // Pins the session to TLS 1.2; `session_` is declared before `ssl_` and `ok_`, so it is built
    // before they are read from it.
    TLS12Server(int fd, const pctest::CertificateFiles& certificate)
        : fd_(fd), session_(fd, certificate, TLS1_2_VERSION), ssl_(session_.ssl()), ok_(session_.ok()) {}

    bool ok() const { return ok_; }
    bool write(std::string_view data) { return session_.write(data); }
    // Exactly n bytes, or fewer when the stream ends first.
    std::string read(size_t n) {
        std::string out(n, '\0');
        size_t got = 0;
        // Stops early on a failed read or a session that never started, returning what arrived so
        // far.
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
        // SSL_renegotiate only schedules the new handshake; the loop below drives it.
        if (!ok_ || SSL_renegotiate(ssl_) != 1) return false;
        int flags = fcntl(fd_, F_GETFL);
        // Non-blocking, so that each call returns and the loop can check the timeout; the old
        // flags are restored at the end.
        fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
        auto end = std::chrono::steady_clock::now() + timeout;
        bool done = false;
        for (bool first = true; !done && std::chrono::steady_clock::now() < end; first = false) {
            // The first call sends the HelloRequest; reads then carry the handshake along.
            char c;
            size_t k = 0;
            // A 1-byte read is enough to make the library process the client's handshake records.
            int rc = first ? SSL_do_handshake(ssl_) : SSL_read_ex(ssl_, &c, 1, &k);
            if (rc != 1) {
                int err = SSL_get_error(ssl_, rc);
                // Any error other than a want-read or want-write ends the attempt as failed.
                if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
            }
            // The first pass only sends; completion is judged from the reads, once no
            // renegotiation is pending.
            done = !first && SSL_renegotiate_pending(ssl_) == 0;
            if (!done) {
                pollfd p{fd_, POLLIN, 0};
                ::poll(&p, 1, 100);
            }
        }
        // Leaves no queued library error from this attempt behind for later calls on this thread.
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
        // The server sends a frame and waits for the client's 7-byte answer, the pong of the
        // test's title; it reports failure if either step fails.
        if (!tls.write(pctest::serverFrame(0x89, "p")) || tls.read(7).size() != 7) {
            renegotiated.set_value(false);
            return;
        }
        // Nothing to wait for: the time itself is what the pong's deadline must not outlive.
        std::this_thread::sleep_for(1200ms);
        // The client must now take part in a new handshake while reading, more than a second after
        // its last write.
        bool done = tls.renegotiate(10s);
        renegotiated.set_value(done);
        // Only after a completed renegotiation does the server send the message that the client's
        // read waits for.
        if (done) tls.write(pctest::serverFrame(0x81, "after renegotiation"));
        pctest::readUntilClosed(fd);
    });
    auto tcp = pc::dialTCP({"127.0.0.1", std::to_string(server.port())}, Deadline::after(5s), pc::Waiter::plain());
    ASSERT_TRUE(tcp.has_value()) << tcp.error().text;
    auto tls = pc::startTLS(std::move(tcp->transport), "localhost", Deadline::after(5s));
    ASSERT_TRUE(tls.has_value()) << tls.error().text;
    (*tls)->setDeadline(Deadline::none());
    (*tls)->setReadDeadline(Deadline::after(20s));  // only so that a broken link cannot hang the test
    // The link's read returns only the message sent after the renegotiation, so the renegotiation
    // has to complete during that read.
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
    // The flag is shared so the test can set it after startTLS has taken ownership of this
    // transport.
    WritesTimeOut(std::unique_ptr<pc::Transport> inner, std::shared_ptr<std::atomic<bool>> failWrites)
        : inner_(std::move(inner)), failWrites_(std::move(failWrites)) {}
    pc::Result<size_t> read(std::span<char> buf) override { return inner_->read(buf); }
    pc::Status write(std::string_view data) override {
        // Once set, every write fails with the timeout error a socket write past its deadline
        // gives, and the inner transport is not touched.
        if (*failWrites_) return pc::fail(pc::networkError("write", addresses(), pc::timeoutCause, ErrorKind::timeout));
        return inner_->write(data);
    }
    void setReadDeadline(Deadline d) override { inner_->setReadDeadline(d); }
    void setWriteDeadline(Deadline d) override { inner_->setWriteDeadline(d); }
    void setOnStop(pc::OnStop onStop) override { inner_->setOnStop(onStop); }
    const pc::Waiter& waiter() const override { return inner_->waiter(); }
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
        // After one record the server asks for a renegotiation, which the client's TLS layer
        // answers by writing during its next read; whether the renegotiation completes does not
        // matter here.
        if (!tls.write("first")) return;
        tls.renegotiate(5s);
        pctest::readUntilClosed(fd);
    });
    auto tcp = pc::dialTCP({"127.0.0.1", std::to_string(server.port())}, Deadline::after(5s), pc::Waiter::plain());
    ASSERT_TRUE(tcp.has_value()) << tcp.error().text;
    auto failWrites = std::make_shared<std::atomic<bool>>(false);
    auto tls = pc::startTLS(std::make_unique<WritesTimeOut>(std::move(tcp->transport), failWrites), "localhost",
                            Deadline::after(5s));
    ASSERT_TRUE(tls.has_value()) << tls.error().text;
    (*tls)->setDeadline(Deadline::after(10s));
    char buf[16];
    auto n = (*tls)->read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().text;
    EXPECT_EQ(std::string(buf, *n), "first");
    *failWrites = true;
    // With writes now failing, the handshake write made during this read fails; the read must
    // report that write's timeout, not a generic TLS failure.
    n = (*tls)->read(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().text, "write tcp " + (*tls)->addresses() + ": i/o timeout");
}

}  // namespace
