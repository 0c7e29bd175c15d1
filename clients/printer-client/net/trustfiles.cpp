/*
 * Reads trust files for the store and notes what it passes over. openTrustFile opens a path
 * without blocking and lets through only regular files within the size limit. readTrustFile reads
 * the opened file whole, and addCertificates decodes its PEM certificates into an X509_STORE.
 * Every skip goes through a TrustOrigin to its SkipNotes, which names the first three and counts
 * the rest. TrustBudget is consulted before each file, and the thread's current budget is reached
 * through searchBudgetOfThisThread.
 */
#include "net/trustfiles.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/quote.hpp"
#include "net/tlserror.hpp"
#include "net/truststore.hpp"

namespace pc {

void SkipNotes::note(std::string_view label, const std::string& path, std::string_view why) {
    // Once three notes are kept, later ones only raise the count: five skips give three named
    // notes and "; and 2 more".
    if (notes_.size() == named) {
        ++more_;
        return;
    }
    notes_.push_back(quote(path) + " (" + std::string(label) + "): " + std::string(why));
}

std::string SkipNotes::text() const {
    std::string out;
    for (const std::string& note : notes_) out += (out.empty() ? "" : "; ") + note;
    if (more_ > 0) out += "; and " + std::to_string(more_) + " more";
    return out;
}

bool TrustBudget::allows(const std::string& path, std::string_view label) {
    // The first cut is sticky: every later call refuses without running chores.
    if (cut_) return false;
    waiter_.tend();
    // The stop is tested before the deadline, so when both hold the cut is ErrorKind::stopped.
    if (waiter_.stopRequested()) {
        cut_ = stoppedByRequest();
    } else if (deadline_.passed()) {
        cut_ = tlsError("the open's time limit passed while reading the trust store, before " + quote(path) + " (" +
                            std::string(label) + "); let SSL_CERT_FILE and SSL_CERT_DIR name only certificate files",
                        ErrorKind::timeout);
    }
    return !cut_;
}

TrustBudget*& searchBudgetOfThisThread() {
    // Null until a TrustSearch on this thread sets it, and restored by that search when it ends.
    thread_local TrustBudget* budget = nullptr;
    return budget;
}

std::string notRegular(mode_t mode) {
    const char* kind = S_ISFIFO(mode)  ? "a FIFO"
                       : S_ISSOCK(mode) ? "a socket"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISDIR(mode)  ? "a directory"
                                        : "of another kind";
    return std::string("not a regular file but ") + kind;
}

std::string_view overTheLimit() {
    static_assert(trustFileSizeLimit == 16 * 1024 * 1024, "the text names the limit");
    return "larger than the 16 MiB limit of a trust file";
}

FileDescriptor openTrustFile(const std::string& path, const TrustOrigin& origin, bool inDirectory) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        // A missing file is passed over silently; any other failure is noted with its cause.
        if (errno != ENOENT) origin.skip(path, syscallCause("open", errno));
        return {};
    }
    struct stat st {};
    // Checks the descriptor just opened, not the path again, so the file checked is the file read.
    if (fstat(fd.get(), &st) != 0) {
        origin.skip(path, syscallCause("fstat", errno));
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        // A subdirectory inside a certificate directory is skipped without a note, while any other
        // non-regular entry is noted.
        if (!(inDirectory && S_ISDIR(st.st_mode))) origin.skip(path, notRegular(st.st_mode));
        return {};
    }
    if (static_cast<unsigned long long>(st.st_size) > trustFileSizeLimit) {
        origin.skip(path, overTheLimit());
        return {};
    }
    return fd;
}

std::optional<std::string> readTrustFile(const FileDescriptor& fd, const std::string& path,
                                         const TrustOrigin& origin) {
    // Read straight into the string: a buffer on the stack would stay touched, and so resident,
    // for the rest of the process.
    constexpr size_t chunk = 64 * 1024;
    std::string bytes;
    for (;;) {
        const size_t had = bytes.size();
        // Grows the string by one chunk and reads into its tail, then shrinks it back to the bytes
        // actually read.
        bytes.resize(had + chunk);
        ssize_t n = ::read(fd.get(), bytes.data() + had, chunk);
        bytes.resize(had + (n > 0 ? static_cast<size_t>(n) : 0));
        // A read interrupted by a signal is retried. End of file or any other failure ends the
        // loop and keeps the bytes read so far.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Checked after each chunk, so at most the limit plus one chunk is held before the file is
        // given up.
        if (bytes.size() > trustFileSizeLimit) {
            origin.skip(path, overTheLimit());
            return std::nullopt;
        }
    }
    return bytes;
}

void addCertificates(X509_STORE* store, const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) {
        ERR_clear_error();
        return;
    }
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // The store takes its own reference, so ours is released right after.
        X509_STORE_add_cert(store, cert);  // a duplicate is harmless
        X509_free(cert);
    }
    BIO_free(bio);
    // The read that ends the loop leaves an error on the thread's queue, which would otherwise be
    // taken for a later call's error.
    ERR_clear_error();
}

}  // namespace pc
