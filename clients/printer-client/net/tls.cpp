#include "net/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <optional>
#include <string>

#include "net/ipliteral.hpp"
#include "net/tlserror.hpp"
#include "net/transportbio.hpp"
#include "net/truststore.hpp"

namespace pc {
namespace {

using namespace std::chrono_literals;

constexpr auto closeNotifyTime = 5s;  // longest wait for writing close_notify on close
constexpr unsigned hostCheckFlags =
    X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;

struct SSLDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct X509Deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};

class TLSTransport final : public Transport {
public:
    TLSTransport(std::unique_ptr<Transport> inner, std::string serverName, ClientContext& context)
        : inner_(std::move(inner)), bio_(*inner_), serverName_(std::move(serverName)), context_(context) {}
    ~TLSTransport() override { close(); }

    Status handshake(Deadline deadline);

    Result<size_t> read(std::span<char> buf) override;
    Status write(std::string_view data) override;
    void setReadDeadline(Deadline d) override { inner_->setReadDeadline(d); }
    void setWriteDeadline(Deadline d) override { inner_->setWriteDeadline(d); }
    void setOnStop(OnStop onStop) override {
        bio_.setOnStop(onStop);
        inner_->setOnStop(onStop);
    }
    const Waiter& waiter() const override { return inner_->waiter(); }
    void close() override;
    std::string addresses() const override { return inner_->addresses(); }

    static int keepLeaf(int preverified, X509_STORE_CTX* store);

private:
    Status setUp();
    Status checkPeer() const;
    Error connectFailure(const TrustSearch& search);
    Result<size_t> readWaiting(std::span<char> buf);
    size_t readArrived(std::span<char> buf);
    Error failure(int err);

    std::unique_ptr<Transport> inner_;
    TransportBIO bio_;  // OpenSSL's way to inner_: what each side's last call said
    std::string serverName_;  // brackets stripped
    ClientContext& context_;
    std::unique_ptr<SSL, SSLDeleter> ssl_;
    std::unique_ptr<X509, X509Deleter> leaf_;  // the server's certificate, for error texts
    bool established_ = false;
    bool closed_ = false;
    // What ends a direction for good: a read error ends reading; a record cut short, writing.
    std::optional<Error> readFailed_;
    std::optional<Error> writeFailed_;
};

// Verification callback: changes no verdict, only keeps the server's own certificate, which a
// failed handshake does not leave on the connection.
int TLSTransport::keepLeaf(int preverified, X509_STORE_CTX* store) {
    auto* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl ? static_cast<TLSTransport*>(SSL_get_app_data(ssl)) : nullptr;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (self && leaf && !self->leaf_ && X509_up_ref(leaf) == 1) self->leaf_.reset(leaf);
    return preverified;
}

Status TLSTransport::checkPeer() const {
    X509* leaf = SSL_get0_peer_certificate(ssl_.get());
    if (!leaf) return fail(tlsError("the server sent no certificate"));
    long result = SSL_get_verify_result(ssl_.get());
    if (result != X509_V_OK) return fail(verifyError(result, leaf, serverName_, context_));
    bool matches = isIPLiteral(serverName_)
                       ? X509_check_ip_asc(leaf, serverName_.c_str(), 0) == 1
                       : X509_check_host(leaf, serverName_.data(), serverName_.size(), hostCheckFlags,
                                         nullptr) == 1;
    if (!matches) return fail(verifyError(X509_V_ERR_HOSTNAME_MISMATCH, leaf, serverName_, context_));
    return {};
}

// Why SSL_connect failed: what the trust store's lookups, the transport below and OpenSSL said,
// gathered for handshakeFailure().
Error TLSTransport::connectFailure(const TrustSearch& search) {
    HandshakeOutcome outcome;
    outcome.trustSearchCut = search.cut();
    outcome.innerRead = bio_.rd.innerError;
    outcome.innerWrite = bio_.wr.innerError;
    if (long verify = SSL_get_verify_result(ssl_.get()); verify != X509_V_OK)
        outcome.verifyFailure = verifyError(verify, leaf_.get(), serverName_, context_);
    if (unsigned long code = ERR_peek_last_error(); code != 0 && ERR_GET_LIB(code) == ERR_LIB_SSL) {
        outcome.sslReason = ERR_GET_REASON(code);
        outcome.sslDetail = lastSSLReason();
    }
    ERR_clear_error();
    return handshakeFailure(outcome);
}

// The connection's object over the BIO, with what it verifies: the chain, and the name.
Status TLSTransport::setUp() {
    ssl_.reset(SSL_new(context_.get()));
    BIO* bio = ssl_ ? bio_.newBIO() : nullptr;
    if (!bio) return fail(tlsError("cannot set up the connection: " + lastSSLReason()));
    SSL_set_bio(ssl_.get(), bio, bio);
    SSL_set_app_data(ssl_.get(), this);
    SSL_set_verify(ssl_.get(), SSL_VERIFY_PEER, &TLSTransport::keepLeaf);
    // OpenSSL's record buffer is filled by one transport read where the bytes are there: small
    // records come many to a system call, instead of a header read and a body read for each. It
    // keeps its own size, one record's worth: before each record it reads, OpenSSL moves what
    // is left in the buffer to its front, which in a larger buffer costs far more than the
    // system calls it saves (tens of kilobytes moved per record of a few dozen bytes).
    SSL_set_read_ahead(ssl_.get(), 1);

    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
    if (isIPLiteral(serverName_)) {
        // No SNI for an address; the certificate must name the address itself.
        X509_VERIFY_PARAM_set1_ip_asc(param, serverName_.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl_.get(), serverName_.c_str());
        X509_VERIFY_PARAM_set_hostflags(param, hostCheckFlags);
        SSL_set1_host(ssl_.get(), serverName_.c_str());
    }
    return {};
}

Status TLSTransport::handshake(Deadline deadline) {
    if (serverName_.empty()) return fail(tlsError("no server name to check the certificate against"));
    if (auto ready = setUp(); !ready) return ready;
    inner_->setDeadline(deadline);
    bio_.clearErrors();
    // The chain's lookups in the trust store may read files: they too end at the deadline or
    // a stop, which then is the reason the handshake failed.
    TrustSearch search(deadline, waiter());
    bio_.rd.readSinceStop = false;
    if (SSL_connect(ssl_.get()) != 1) return fail(connectFailure(search));
    // The handshake verified the peer; check the name once more on the certificate itself.
    if (auto peer = checkPeer(); !peer) return peer;
    established_ = true;
    return {};
}

Result<size_t> TLSTransport::read(std::span<char> buf) {
    if (readFailed_) return fail(*readFailed_);
    if (closed_ || !established_) return fail(tlsError("use of closed connection"));
    bio_.rd.readSinceStop = false;
    auto got = readWaiting(buf);
    if (!got) return got;
    // More of what has arrived, without waiting: records already in OpenSSL's buffer fill
    // the caller's buffer further, so one call serves what one transport read brought.
    return *got + readArrived(buf.subspan(*got));
}

// SSL_read until it gives bytes, waiting for the transport as it must.
Result<size_t> TLSTransport::readWaiting(std::span<char> buf) {
    for (;;) {
        bio_.clearErrors();
        size_t n = 0;
        if (SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n) == 1) return n;
        int err = SSL_get_error(ssl_.get(), 0);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            // Only the inner transport's temporary errors stop here; otherwise read on.
            if (bio_.rd.innerError) return fail(std::move(*bio_.rd.innerError));
            continue;
        }
        readFailed_ = failure(err);
        return fail(*readFailed_);
    }
}

// What OpenSSL already holds, into `buf` without waiting; the count. A failure on the way is
// kept for the next read, which reports it.
size_t TLSTransport::readArrived(std::span<char> buf) {
    size_t got = 0;
    bio_.rd.noWait = true;
    while (got < buf.size() && SSL_has_pending(ssl_.get())) {
        bio_.clearErrors();
        size_t n = 0;
        if (SSL_read_ex(ssl_.get(), buf.data() + got, buf.size() - got, &n) == 1) {
            got += n;
            continue;
        }
        int err = SSL_get_error(ssl_.get(), 0);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) readFailed_ = failure(err);
        TransportBIO::clearErrorQueue();
        break;
    }
    bio_.rd.noWait = false;
    return got;
}

// The error that ends reading after SSL_read failed with `err` (not a "try again").
Error TLSTransport::failure(int err) {
    if (err == SSL_ERROR_ZERO_RETURN) return endOfStream();
    std::optional<Error>& innerRead = bio_.rd.innerError;
    if (innerRead && innerRead->is(ErrorKind::endOfStream)) {
        ERR_clear_error();
        return bio_.rd.records.atBoundary() ? endOfStream() : unexpectedEOF();
    }
    if (innerRead) {
        ERR_clear_error();
        return std::move(*innerRead);
    }
    if (bio_.wr.innerError) {
        // A read writes too (a renegotiation's handshake messages): its failure is the
        // read's failure, and says more than an empty TLS reason.
        ERR_clear_error();
        return std::move(*bio_.wr.innerError);
    }
    return tlsError(lastSSLReason());
}

Status TLSTransport::write(std::string_view data) {
    if (writeFailed_) return fail(*writeFailed_);
    if (closed_ || !established_) return fail(tlsError("use of closed connection"));
    if (data.empty()) return {};
    bio_.clearErrors();
    size_t written = 0;
    if (SSL_write_ex(ssl_.get(), data.data(), data.size(), &written) == 1 && written == data.size())
        return {};
    // A record cut short cannot be resumed: every later write fails the same way. A write may
    // have had to read (a handshake under way); the transport's own failure says most.
    std::optional<Error>& innerRead = bio_.rd.innerError;
    std::optional<Error>& innerWrite = bio_.wr.innerError;
    if (innerWrite)
        writeFailed_ = std::move(*innerWrite);
    else if (innerRead && !innerRead->is(ErrorKind::endOfStream))
        writeFailed_ = std::move(*innerRead);
    else
        writeFailed_ = tlsError(lastSSLReason());
    ERR_clear_error();
    return fail(*writeFailed_);
}

void TLSTransport::close() {
    if (closed_) return;
    closed_ = true;
    // close_notify tells the server the stream ended on purpose; a broken stream gets none.
    if (established_ && !writeFailed_ && ssl_) {
        inner_->setWriteDeadline(Deadline::after(closeNotifyTime));
        ERR_clear_error();
        SSL_shutdown(ssl_.get());
        ERR_clear_error();
    }
    inner_->close();
}

}  // namespace

Result<std::unique_ptr<Transport>> startTLS(std::unique_ptr<Transport> inner,
                                            std::string_view serverName, Deadline deadline,
                                            ClientContext& context) {
    auto tls = std::make_unique<TLSTransport>(std::move(inner), std::string(serverName), context);
    if (auto status = tls->handshake(deadline); !status) {
        tls->close();
        return fail(std::move(status.error()));
    }
    return std::unique_ptr<Transport>(std::move(tls));
}

Result<std::unique_ptr<Transport>> startTLS(std::unique_ptr<Transport> inner,
                                            std::string_view serverName, Deadline deadline) {
    auto context = sharedClientContext(deadline, inner->waiter());
    if (!context) {
        inner->close();
        return fail(std::move(context.error()));
    }
    return startTLS(std::move(inner), serverName, deadline, **context);
}

}  // namespace pc
