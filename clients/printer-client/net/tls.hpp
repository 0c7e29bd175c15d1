// TLS client over any transport, verified against the trust store read once per process or a
// context of the caller's.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/wait.hpp"
#include "net/transport.hpp"
#include "net/truststore.hpp"

namespace pc {

// "tls: " + message: the TLS layer's own errors.
Error tlsError(std::string_view message, ErrorKind kind = ErrorKind::other);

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

// Runs a TLS 1.2/1.3 client handshake over `inner` for `serverName` (a DNS name, or an IP
// literal without brackets or zone), verified against the process's shared context (built by the
// first open that needs it). SNI unless an IP; chain and name verified; no resumption.
// On failure `inner` is closed and the error says what a user can act on; a handshake cut by
// the deadline fails with ErrorKind::timeout. Every wait goes through the inner transport's
// waiter: reading the trust store, whether building the shared context or looking up a
// directory's files for the chain, runs its chores and ends at its stop (ErrorKind::stopped) or
// at the deadline (ErrorKind::timeout). The inner transport's read and write deadlines are set
// to `deadline` and stay so until changed through the returned transport, whose deadlines and
// OnStop pass through to the inner one. Reads end with ErrorKind::endOfStream on close_notify or
// a TCP end between records, ErrorKind::unexpectedEOF inside a record. Once the stop ends waits
// (as the OnStop says), a read or the handshake takes at most one more transport read, so that
// a peer sending records without pause cannot hold a stop off.
Result<std::unique_ptr<Transport>> startTLS(std::unique_ptr<Transport> inner,
                                            std::string_view serverName, Deadline deadline);

// The same, verified against `context`, which must outlive the returned transport.
Result<std::unique_ptr<Transport>> startTLS(std::unique_ptr<Transport> inner,
                                            std::string_view serverName, Deadline deadline,
                                            ClientContext& context);

}  // namespace pc
