// The TLS client context: the trust store and the settings every connection shares, built on
// demand or read once per process.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/wait.hpp"

namespace pc {

// A client context and the trust store it verifies against, built from SSL_CERT_FILE (the
// bundle) and SSL_CERT_DIR (":"-separated directories whose every certificate file counts),
// each falling back to OpenSSL's default location when unset.
// The bundle is read at once; a directory is listed at once, its files with a fresh hashed
// name ("HASH.N" made after the file last changed) are read when a chain first asks for that
// subject, and its other files are read at once with their certificates decoded only when a
// chain asks for their subject. Each file is read at most once per context, however many names
// it has. Only regular files are read, each opened without blocking, so a FIFO or a device
// among the entries neither holds the build nor counts.
class ClientContext {
public:
    ~ClientContext();
    ClientContext(const ClientContext&) = delete;
    ClientContext& operator=(const ClientContext&) = delete;

    // The OpenSSL context, owned by this object.
    SSL_CTX* get() const;

    // The trust entries passed over and why, for a verification failure to name:
    // "PATH (SSL_CERT_FILE): not a regular file but a FIFO", "PATH (SSL_CERT_DIR): open:
    // permission denied", joined by "; ". Empty when none was. A missing entry and a
    // subdirectory of a certificate directory are not named. A hashed file that cannot be read
    // is named once a chain has asked for it.
    std::string skippedEntries() const;

    struct State;

private:
    friend Result<std::unique_ptr<ClientContext>> buildClientContext(Deadline, const Waiter&);
    explicit ClientContext(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Builds a context from the environment as it is now.
Result<std::unique_ptr<ClientContext>> buildClientContext(Deadline deadline, const Waiter& waiter);

// The process's context, built by the first call and kept for the rest of the process; later
// changes of the environment take no effect.
Result<ClientContext*> sharedClientContext(Deadline deadline, const Waiter& waiter);

}  // namespace pc
