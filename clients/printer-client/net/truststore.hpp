// The TLS client context: the trust store and the settings every connection shares, built
// from where the trusted certificates are, on demand or once per process.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/wait.hpp"

namespace pc {

// The largest trust file read; a larger one is passed over and named. The system's bundle of
// every public authority is about 220 KB (some 150 certificates of 1.5 KB); 16 MiB holds some
// 10,000 certificates, more than every public authority and every intermediate they have
// disclosed together, and costs a device at most that much memory for a moment.
inline constexpr std::size_t trustFileSizeLimit = 16 * 1024 * 1024;

// Where the trusted certificates are.
struct TrustSources {
    std::string bundle;                    // a file of PEM certificates; empty: none
    std::vector<std::string> directories;  // each of whose certificate files counts
    // How the skipped entries name where an entry came from.
    std::string bundleLabel = "SSL_CERT_FILE";
    std::string directoryLabel = "SSL_CERT_DIR";

    // From SSL_CERT_FILE (the bundle) and SSL_CERT_DIR (":"-separated directories, empty
    // parts left out) as they are now, each falling back to OpenSSL's default location
    // ("the default bundle", "the default certificate directory") when unset or empty.
    static TrustSources fromProcess();
};

// A client context and the trust store it verifies against.
// The bundle is read at once, its certificates decoded when a chain first asks for their
// subject (before any directory); a directory is listed at once, its files with a fresh hashed
// name ("HASH.N" made after the file last changed) are read when a chain first asks for that
// subject, and its other files, all of them, when a chain first asks for any subject the
// bundle does not hold, their certificates decoded only when a chain asks for their subject. Each file is read at most once per context, however many names it has. Only
// regular files of at most trustFileSizeLimit bytes are read, each opened without blocking,
// so a FIFO, a device or a huge file among the entries neither holds the build nor counts.
// A context is used by one thread at a time and takes no locks: the client has one thread of
// control, OpenSSL calls the store's lookup inside the handshake, on the thread that runs it,
// and the resolver's thread (net/resolve.cpp) makes its getaddrinfo call and nothing else.
class ClientContext {
public:
    ~ClientContext();
    ClientContext(const ClientContext&) = delete;
    ClientContext& operator=(const ClientContext&) = delete;

    // The OpenSSL context, owned by this object.
    SSL_CTX* get() const;

    // The trust entries passed over and why, for a verification failure to name: the first
    // three as "\"PATH\" (SSL_CERT_FILE): not a regular file but a FIFO", "\"PATH\" (SSL_CERT_DIR):
    // open: permission denied", "\"PATH\" (SSL_CERT_DIR): larger than the 16 MiB limit of a
    // trust file", joined by "; ", then "; and N more" for the rest. PATH is quoted as the log
    // quotes outside text (base/quote.hpp), the label is the source's. Empty when none was. A
    // missing entry and a subdirectory of a certificate directory are not named. A file of a
    // directory that cannot be opened is named once a chain has asked for it.
    std::string skippedEntries() const;

    struct State;

private:
    friend Result<std::unique_ptr<ClientContext>> buildClientContext(const TrustSources&, Deadline,
                                                                      const Waiter&);
    explicit ClientContext(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Builds a context from `sources`. Before each file and each entry of a directory it runs the
// chores of `waiter`, and ends when the stop of `waiter` is set (ErrorKind::stopped, as
// stoppedByRequest()) or `deadline` has passed (ErrorKind::timeout, "tls: the open's time
// limit passed while reading the trust store, before \"PATH\" (LABEL); let SSL_CERT_FILE and
// SSL_CERT_DIR name only certificate files").
Result<std::unique_ptr<ClientContext>> buildClientContext(const TrustSources& sources, Deadline deadline,
                                                          const Waiter& waiter);

// The process's context, built from TrustSources::fromProcess() by the first call that
// completes and kept for the rest of the process; a build cut short keeps nothing, and the next
// call builds again. Later changes of the environment take no effect. From the thread of control
// only, as the context itself.
Result<ClientContext*> sharedClientContext(Deadline deadline, const Waiter& waiter);

class TrustBudget;

// While alive, the lookups that chains make in a context's store on this thread (those of a
// handshake) watch `deadline` and the stop of `waiter` before each file they read, and run the
// waiter's chores. A lookup cut short finds nothing; the files it did not get to are left for
// the next. Searches nest: the innermost counts.
class TrustSearch {
public:
    TrustSearch(Deadline deadline, const Waiter& waiter);
    ~TrustSearch();
    TrustSearch(const TrustSearch&) = delete;
    TrustSearch& operator=(const TrustSearch&) = delete;

    // What cut a lookup short: ErrorKind::stopped or ErrorKind::timeout, with the texts of
    // buildClientContext; nothing when none was.
    const std::optional<Error>& cut() const;

private:
    std::unique_ptr<TrustBudget> budget_;
    TrustBudget* outer_;
};

}  // namespace pc
