// The TLS layer's failure texts: what OpenSSL, the chain's verification and a failed handshake
// say, put in words an operator can act on. No I/O.
#pragma once

#include <openssl/x509.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace pc {

class ClientContext;

// "tls: " + message: the TLS layer's own errors.
Error tlsError(std::string_view message, ErrorKind kind = ErrorKind::other);

// The reason of the last error in OpenSSL's queue of this thread ("unknown error" when there
// is none); clears the queue.
std::string lastSSLReason();

// Why the chain or the name did not verify (`result` as SSL_get_verify_result gives it), with
// what helps: the names `leaf` (may be null) is valid for, the entries `context` passed over.
Error verifyError(long result, X509* leaf, const std::string& serverName, const ClientContext& context);

// What a failed client handshake left behind.
struct HandshakeOutcome {
    std::optional<Error> trustSearchCut;  // reading the trust store ended at the deadline or stop
    std::optional<Error> innerRead;       // the last error of the transport below, if any
    std::optional<Error> innerWrite;
    std::optional<Error> verifyFailure;   // the chain or the name did not verify
    int sslReason = 0;                    // reason of the TLS library's last error (0: none)
    std::string sslDetail;                // its text
};

// The error a failed handshake reports, in this order: a cut trust-store read; the deadline
// ("tls: handshake deadline exceeded", ErrorKind::timeout); a stop; a verification failure; what
// the TLS library says, put in words an operator can act on; the transport's own error; a plain
// "tls: handshake failed".
Error handshakeFailure(const HandshakeOutcome& outcome);

}  // namespace pc
