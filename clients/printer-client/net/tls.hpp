// TLS client over any transport, verified against the trust store read once per process or a
// context of the caller's.
#pragma once

#include <memory>
#include <string_view>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/wait.hpp"
#include "net/transport.hpp"
#include "net/truststore.hpp"

namespace pc {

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
