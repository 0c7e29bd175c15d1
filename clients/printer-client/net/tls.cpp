#include "net/tls.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "net/ipliteral.hpp"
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

std::string lastSSLReason() {
    unsigned long code = ERR_peek_last_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    std::string text = reason ? reason : "unknown error";
    ERR_clear_error();
    return text;
}

// The DNS names and IP addresses a certificate is valid for, for the mismatch text.
std::string namesOf(X509* cert) {
    std::string out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (!names) return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
        std::string one;
        if (n->type == GEN_DNS) {
            const ASN1_STRING* s = n->d.dNSName;
            one.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
        } else if (n->type == GEN_IPADD) {
            const ASN1_STRING* s = n->d.iPAddress;
            char text[INET6_ADDRSTRLEN] = {};
            int len = ASN1_STRING_length(s);
            if (len == 4 || len == 16)
                inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), text, sizeof text);
            one = text;
        }
        if (one.empty()) continue;
        if (!out.empty()) out += ", ";
        out += one;
    }
    GENERAL_NAMES_free(names);
    return out;
}

Error verifyError(long result, X509* leaf, const std::string& serverName, const ClientContext& context) {
    std::string detail = X509_verify_cert_error_string(result);
    std::string text = "certificate verify failed: ";
    switch (result) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
            text += "the certificate is signed by an authority the trust store does not hold ("
                    + detail + "); add that authority through SSL_CERT_FILE or SSL_CERT_DIR";
            // An entry the store passed over may be the very authority that is missing.
            if (std::string skipped = context.skippedEntries(); !skipped.empty())
                text += " (skipped: " + skipped + ")";
            break;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH: {
            std::string names = leaf ? namesOf(leaf) : std::string();
            text += "the certificate is valid for another name";
            if (!names.empty()) text += " (" + names + ")";
            text += ", not for " + serverName;
            break;
        }
        case X509_V_ERR_CERT_HAS_EXPIRED:
            text += "the certificate has expired (" + detail + ")";
            break;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            text += "the certificate is not valid yet; check the clock (" + detail + ")";
            break;
        default:
            text += detail;
    }
    return tlsError(text);
}

// Tracks TLS record boundaries in the bytes received, so that the end of the TCP stream can
// be told apart: between records, or inside one (a cut record).
//   record: | type (1) | version (2) | length (2, big-endian) | body (length) |
class RecordBoundary {
public:
    void feed(const unsigned char* p, size_t n) {
        while (n > 0) {
            if (bodyLeft_ > 0) {
                size_t take = n < bodyLeft_ ? n : bodyLeft_;
                bodyLeft_ -= take;
                p += take;
                n -= take;
                continue;
            }
            header_[headerHave_++] = *p++;
            --n;
            if (headerHave_ == 5) {
                bodyLeft_ = static_cast<size_t>(header_[3]) << 8 | header_[4];
                headerHave_ = 0;
            }
        }
    }
    bool atBoundary() const { return headerHave_ == 0 && bodyLeft_ == 0; }

private:
    unsigned char header_[5] = {};
    size_t headerHave_ = 0;
    size_t bodyLeft_ = 0;
};

class TLSTransport final : public Transport {
public:
    TLSTransport(std::unique_ptr<Transport> inner, std::string serverName, ClientContext& context)
        : inner_(std::move(inner)), serverName_(std::move(serverName)), context_(context) {}
    ~TLSTransport() override { close(); }

    Status handshake(Deadline deadline);

    Result<size_t> read(std::span<char> buf) override;
    Status write(std::string_view data) override;
    void setReadDeadline(Deadline d) override { inner_->setReadDeadline(d); }
    void setWriteDeadline(Deadline d) override { inner_->setWriteDeadline(d); }
    void setOnStop(OnStop onStop) override {
        onStop_ = onStop;
        inner_->setOnStop(onStop);
    }
    const Waiter& waiter() const override { return inner_->waiter(); }
    void close() override;
    std::string addresses() const override { return inner_->addresses(); }

    static int bioWrite(BIO* bio, const char* data, int len);
    static int bioRead(BIO* bio, char* data, int len);
    static long bioControl(BIO* bio, int cmd, long num, void* ptr);
    static int keepLeaf(int preverified, X509_STORE_CTX* store);

private:
    Status checkPeer() const;
    Error connectFailure(const TrustSearch& search);
    Error failure(int err);

    std::unique_ptr<Transport> inner_;
    std::string serverName_;  // brackets stripped
    ClientContext& context_;
    std::unique_ptr<SSL, SSLDeleter> ssl_;
    std::unique_ptr<X509, X509Deleter> leaf_;  // the server's certificate, for error texts
    bool established_ = false;
    bool closed_ = false;
    std::optional<Error> innerReadError_;   // what the inner transport said on the last read
    std::optional<Error> innerWriteError_;  // ... and on the last write
    std::optional<Error> readFailed_;       // a read error that ends reading for good
    std::optional<Error> writeFailed_;
    bool sawEOF_ = false;
    bool noWait_ = false;  // the BIO answers "try again" instead of waiting for the transport
    RecordBoundary records_;
    OnStop onStop_ = OnStop::endWait();  // the inner transport's, kept for the BIO's look
    bool readSinceStop_ = false;  // this read or handshake already took its one read after a stop
};

// OpenSSL's record buffer, filled by one transport read where the bytes are there: several
// records per system call instead of a header read and a body read for each.
constexpr size_t recordBufferSize = 64 * 1024;

BIO_METHOD* transportBIOMethod() {
    static std::once_flag once;
    static BIO_METHOD* method = nullptr;
    std::call_once(once, [] {
        method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pc transport");
        BIO_meth_set_write(method, &TLSTransport::bioWrite);
        BIO_meth_set_read(method, &TLSTransport::bioRead);
        BIO_meth_set_ctrl(method, &TLSTransport::bioControl);
        BIO_meth_set_create(method, [](BIO* bio) {
            BIO_set_init(bio, 1);
            return 1;
        });
    });
    return method;
}

int TLSTransport::bioWrite(BIO* bio, const char* data, int len) {
    auto* self = static_cast<TLSTransport*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (len <= 0) return 0;
    auto status = self->inner_->write(std::string_view(data, static_cast<size_t>(len)));
    if (!status) {
        self->innerWriteError_ = std::move(status.error());
        return -1;
    }
    return len;
}

int TLSTransport::bioRead(BIO* bio, char* data, int len) {
    auto* self = static_cast<TLSTransport*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (len <= 0) return 0;
    if (self->noWait_) {
        BIO_set_retry_read(bio);
        return -1;
    }
    // One SSL_read takes record after record while they keep coming (key updates, tickets): a
    // stop must still end it between records.
    if (self->waiter().stopEnds(self->onStop_)) {
        if (self->readSinceStop_) {
            BIO_set_retry_read(bio);
            self->innerReadError_ = stoppedByRequest();
            return -1;
        }
        self->readSinceStop_ = true;
    }
    auto n = self->inner_->read(std::span<char>(data, static_cast<size_t>(len)));
    if (n) {
        self->records_.feed(reinterpret_cast<const unsigned char*>(data), *n);
        return static_cast<int>(*n);
    }
    Error e = std::move(n.error());
    if (e.is(ErrorKind::endOfStream)) {
        self->sawEOF_ = true;
        self->innerReadError_ = std::move(e);
        return 0;
    }
    // A passed deadline or a stop request leaves the connection usable: report "try again".
    if (e.is(ErrorKind::timeout) || e.is(ErrorKind::stopped)) BIO_set_retry_read(bio);
    self->innerReadError_ = std::move(e);
    return -1;
}

long TLSTransport::bioControl(BIO* bio, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return static_cast<TLSTransport*>(BIO_get_data(bio))->sawEOF_ ? 1 : 0;
        default:
            return 0;
    }
}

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
    outcome.innerRead = innerReadError_;
    outcome.innerWrite = innerWriteError_;
    if (long verify = SSL_get_verify_result(ssl_.get()); verify != X509_V_OK)
        outcome.verifyFailure = verifyError(verify, leaf_.get(), serverName_, context_);
    if (unsigned long code = ERR_peek_last_error(); code != 0 && ERR_GET_LIB(code) == ERR_LIB_SSL) {
        outcome.sslReason = ERR_GET_REASON(code);
        outcome.sslDetail = lastSSLReason();
    }
    ERR_clear_error();
    return handshakeFailure(outcome);
}

Status TLSTransport::handshake(Deadline deadline) {
    if (serverName_.empty()) return fail(tlsError("no server name to check the certificate against"));
    ssl_.reset(SSL_new(context_.get()));
    BIO* bio = ssl_ ? BIO_new(transportBIOMethod()) : nullptr;
    if (!bio) return fail(tlsError("cannot set up the connection: " + lastSSLReason()));
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_.get(), bio, bio);
    SSL_set_app_data(ssl_.get(), this);
    SSL_set_verify(ssl_.get(), SSL_VERIFY_PEER, &TLSTransport::keepLeaf);
    SSL_set_read_ahead(ssl_.get(), 1);
    SSL_set_default_read_buffer_len(ssl_.get(), recordBufferSize);

    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
    if (isIPLiteral(serverName_)) {
        // No SNI for an address; the certificate must name the address itself.
        X509_VERIFY_PARAM_set1_ip_asc(param, serverName_.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl_.get(), serverName_.c_str());
        X509_VERIFY_PARAM_set_hostflags(param, hostCheckFlags);
        SSL_set1_host(ssl_.get(), serverName_.c_str());
    }

    inner_->setDeadline(deadline);
    ERR_clear_error();
    // The chain's lookups in the trust store may read files: they too end at the deadline or
    // a stop, which then is the reason the handshake failed.
    TrustSearch search(deadline, waiter());
    readSinceStop_ = false;
    if (SSL_connect(ssl_.get()) != 1) return fail(connectFailure(search));
    // The handshake verified the peer; check the name once more on the certificate itself.
    if (auto peer = checkPeer(); !peer) return peer;
    established_ = true;
    return {};
}

Result<size_t> TLSTransport::read(std::span<char> buf) {
    if (readFailed_) return fail(*readFailed_);
    if (closed_ || !established_) return fail(tlsError("use of closed connection"));
    readSinceStop_ = false;
    size_t got = 0;
    for (;;) {
        innerReadError_.reset();
        innerWriteError_.reset();
        ERR_clear_error();
        size_t n = 0;
        if (SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n) == 1) {
            got = n;
            break;
        }
        int err = SSL_get_error(ssl_.get(), 0);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            // Only the inner transport's temporary errors stop here; otherwise read on.
            if (innerReadError_) return fail(std::move(*innerReadError_));
            continue;
        }
        readFailed_ = failure(err);
        return fail(*readFailed_);
    }
    // More of what has arrived, without waiting: records already in OpenSSL's buffer fill
    // the caller's buffer further, so one call serves what one transport read brought.
    noWait_ = true;
    while (got < buf.size() && SSL_has_pending(ssl_.get())) {
        innerReadError_.reset();
        innerWriteError_.reset();
        ERR_clear_error();
        size_t n = 0;
        if (SSL_read_ex(ssl_.get(), buf.data() + got, buf.size() - got, &n) == 1) {
            got += n;
            continue;
        }
        int err = SSL_get_error(ssl_.get(), 0);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) readFailed_ = failure(err);
        ERR_clear_error();
        break;
    }
    noWait_ = false;
    return got;
}

// The error that ends reading after SSL_read failed with `err` (not a "try again").
Error TLSTransport::failure(int err) {
    if (err == SSL_ERROR_ZERO_RETURN) return endOfStream();
    if (innerReadError_ && innerReadError_->is(ErrorKind::endOfStream)) {
        ERR_clear_error();
        return records_.atBoundary() ? endOfStream() : unexpectedEOF();
    }
    if (innerReadError_) {
        ERR_clear_error();
        return std::move(*innerReadError_);
    }
    if (innerWriteError_) {
        // A read writes too (a renegotiation's handshake messages): its failure is the
        // read's failure, and says more than an empty TLS reason.
        ERR_clear_error();
        return std::move(*innerWriteError_);
    }
    return tlsError(lastSSLReason());
}

Status TLSTransport::write(std::string_view data) {
    if (writeFailed_) return fail(*writeFailed_);
    if (closed_ || !established_) return fail(tlsError("use of closed connection"));
    if (data.empty()) return {};
    innerWriteError_.reset();
    innerReadError_.reset();
    ERR_clear_error();
    size_t written = 0;
    if (SSL_write_ex(ssl_.get(), data.data(), data.size(), &written) == 1 && written == data.size())
        return {};
    // A record cut short cannot be resumed: every later write fails the same way. A write may
    // have had to read (a handshake under way); the transport's own failure says most.
    if (innerWriteError_)
        writeFailed_ = std::move(*innerWriteError_);
    else if (innerReadError_ && !innerReadError_->is(ErrorKind::endOfStream))
        writeFailed_ = std::move(*innerReadError_);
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

Error handshakeFailure(const HandshakeOutcome& outcome) {
    // The trust store's reading was cut by the deadline or the stop: that is why the chain did
    // not verify.
    if (outcome.trustSearchCut) return *outcome.trustSearchCut;
    for (const auto* inner : {&outcome.innerRead, &outcome.innerWrite})
        if (*inner && (*inner)->is(ErrorKind::timeout))
            return tlsError("handshake deadline exceeded", ErrorKind::timeout);
    for (const auto* inner : {&outcome.innerRead, &outcome.innerWrite})
        if (*inner && (*inner)->is(ErrorKind::stopped)) return **inner;
    if (outcome.verifyFailure) return *outcome.verifyFailure;
    const std::string& detail = outcome.sslDetail;
    switch (outcome.sslReason) {
        case 0:
        case SSL_R_UNEXPECTED_EOF_WHILE_READING:  // the transport's end of stream says more
            break;
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
            return tlsError("the server offers no protocol version this client accepts; "
                            "TLS 1.2 or 1.3 is needed (" + detail + ")");
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
            return tlsError("the server did not answer with TLS; is the port one for "
                            "plain connections? (" + detail + ")");
        default:
            return tlsError("handshake failed: " + detail);
    }
    if (outcome.innerRead) {
        if (outcome.innerRead->is(ErrorKind::endOfStream))
            return tlsError("the server closed the connection during the handshake");
        return *outcome.innerRead;
    }
    if (outcome.innerWrite) return *outcome.innerWrite;
    return tlsError("handshake failed");
}

Error tlsError(std::string_view message, ErrorKind kind) {
    std::string text = "tls: ";
    text += message;
    return makeError(std::move(text), kind);
}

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
