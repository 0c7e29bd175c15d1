// Reading the files of a trust store: the entries passed over and why, what the reading may
// spend, and regular files read whole up to a size limit.
#pragma once

#include <openssl/x509.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/filedescriptor.hpp"
#include "base/wait.hpp"

namespace pc {

// The entries a store passed over and why. A few are named and the rest counted, so that a
// directory of thousands of strangers makes neither the log line that shows them nor the
// memory that holds them grow. Written by the build and by handshakes that read hashed files.
class SkipNotes {
public:
    static constexpr size_t named = 3;

    // Notes "\"PATH\" (LABEL): WHY", PATH quoted: a name may hold any byte but "/" and NUL, and
    // quoted none of them can end or colour a log line.
    void note(std::string_view label, const std::string& path, std::string_view why);

    // "NOTE; NOTE; NOTE; and N more", or empty.
    std::string text() const;

private:
    std::vector<std::string> notes_;  // at most `named`
    size_t more_ = 0;
};

// Where entries come from: how the notes name that ("SSL_CERT_DIR"), and the notes.
struct TrustOrigin {
    std::string_view label;
    SkipNotes* skipped;

    void skip(const std::string& path, std::string_view why) const { skipped->note(label, path, why); }
};

// What a build or a handshake's lookups may spend: the open's deadline and the stop. The
// first that ends the work is kept as the reason.
class TrustBudget {
public:
    TrustBudget(Deadline deadline, const Waiter& waiter) : deadline_(deadline), waiter_(waiter) {}

    // Runs the waiter's chores that are due, then tells whether the work may go on to `path`
    // (from `label`); when it may not, cut() says why.
    bool allows(const std::string& path, std::string_view label);

    // ErrorKind::stopped (as stoppedByRequest()) or ErrorKind::timeout; nothing while the work
    // may go on.
    const std::optional<Error>& cut() const { return cut_; }

private:
    Deadline deadline_;
    const Waiter& waiter_;
    std::optional<Error> cut_;
};

// The budget that the store's lookups on this thread spend: that of the handshake under way,
// or none. OpenSSL calls a lookup with nothing of the handshake's own, hence the thread's.
TrustBudget*& searchBudgetOfThisThread();

// "not a regular file but a FIFO", and the like, for an entry of mode `mode`.
std::string notRegular(mode_t mode);

// "larger than the 16 MiB limit of a trust file".
std::string_view overTheLimit();

// Opens `path` for reading without blocking: a FIFO's open would wait for a writer, a
// device's may wait for anything. Returns the descriptor of a regular file of at most
// trustFileSizeLimit bytes only; anything else is passed over and noted, but for a missing
// file and (`inDirectory`) a subdirectory of a certificate directory.
FileDescriptor openTrustFile(const std::string& path, const TrustOrigin& origin, bool inDirectory);

// The whole of the file `fd`, or nothing when it has grown past the limit since it was opened
// (noted). A read that fails ends the file: what came before it counts.
std::optional<std::string> readTrustFile(const FileDescriptor& fd, const std::string& path,
                                         const TrustOrigin& origin);

// Adds every PEM certificate of `pem` to the store; other PEM blocks and unreadable bytes are
// passed over, as a bundle may hold anything besides certificates.
void addCertificates(X509_STORE* store, const std::string& pem);

}  // namespace pc
