/*
 * Turns the TLS layer's failures into texts an operator can act on, each prefixed "tls: " by
 * tlsError. verifyError picks a text by the chain's verify result, adding the names the leaf
 * certificate holds or the trust entries the context skipped. handshakeFailure takes what a failed
 * handshake left in a HandshakeOutcome and returns a single error, the first that applies in a
 * fixed order of precedence. lastSSLReason reads, and then empties, OpenSSL's error queue of the
 * calling thread.
 */
#include "net/tlserror.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "net/truststore.hpp"

namespace pc {
namespace {

// The DNS names and IP addresses a certificate is valid for, for the mismatch text.
std::string namesOf(X509* cert) {
    std::string out;
    // Returns null when the certificate has no subjectAltName extension, and the text stays empty.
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
            // An address of any length other than 4 or 16 bytes leaves text empty, so the entry is
            // skipped below, as are name types other than DNS and IP.
            if (len == 4 || len == 16)
                inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), text, sizeof text);
            one = text;
        }
        if (one.empty()) continue;
        // Joins with ", ", so two names give "a.example, b.example".
        if (!out.empty()) out += ", ";
        out += one;
    }
    // Frees the stack and every name in it, which the decode allocated for this call.
    GENERAL_NAMES_free(names);
    return out;
}

}  // namespace

Error tlsError(std::string_view message, ErrorKind kind) {
    std::string text = "tls: ";
    text += message;
    return makeError(std::move(text), kind);
}

std::string lastSSLReason() {
    // The most recent error is the one nearest the failure; code 0 means the queue is empty.
    unsigned long code = ERR_peek_last_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    // A code with no registered reason also yields null here, and so "unknown error".
    std::string text = reason ? reason : "unknown error";
    // Emptied so that a later call does not read this error as its own.
    ERR_clear_error();
    return text;
}

Error verifyError(long result, X509* leaf, const std::string& serverName, const ClientContext& context) {
    std::string detail = X509_verify_cert_error_string(result);
    std::string text = "certificate verify failed: ";
    switch (result) {
        // All of these mean no trusted anchor was found for the chain, so they share one text.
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
            // A null leaf gives no names, and the parenthesis is left out: "the certificate is
            // valid for another name, not for host".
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
        // Any other result shows OpenSSL's own text after the prefix.
        default:
            text += detail;
    }
    return tlsError(text);
}

Error handshakeFailure(const HandshakeOutcome& outcome) {
    // The trust store's reading was cut by the deadline or the stop: that is why the chain did
    // not verify.
    if (outcome.trustSearchCut) return *outcome.trustSearchCut;
    // A timeout on either side is checked before a stop on either side, so a write timeout
    // outranks a read stop.
    for (const auto* inner : {&outcome.innerRead, &outcome.innerWrite})
        if (*inner && (*inner)->is(ErrorKind::timeout))
            return tlsError("handshake deadline exceeded", ErrorKind::timeout);
    for (const auto* inner : {&outcome.innerRead, &outcome.innerWrite})
        if (*inner && (*inner)->is(ErrorKind::stopped)) return **inner;
    // A verification failure comes only after the deadline and the stop, since either of them can
    // also break the chain's lookup.
    if (outcome.verifyFailure) return *outcome.verifyFailure;
    const std::string& detail = outcome.sslDetail;
    switch (outcome.sslReason) {
        // No reason, or an EOF inside a record, falls through to the transport's error. For
        // example, a read ending in endOfStream gives "tls: the server closed the connection
        // during the handshake".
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
    // Reached when OpenSSL gave no reason and the transport reported no error.
    return tlsError("handshake failed");
}

}  // namespace pc
