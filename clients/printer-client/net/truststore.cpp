#include "net/truststore.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "base/filedescriptor.hpp"

namespace pc {
namespace {

// Where an entry came from, for the skip notes.
struct Source {
    const char* label;  // "SSL_CERT_FILE", "SSL_CERT_DIR", or the default's description
    std::string* skipped;
};

void noteSkip(const Source& source, const std::string& path, std::string_view why) {
    if (!source.skipped->empty()) *source.skipped += "; ";
    *source.skipped += path + " (" + source.label + "): " + std::string(why);
}

std::string_view kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISDIR(mode)) return "a directory";
    return "of another kind";
}

// Opens `name` (relative to `dirFD`, or a path with AT_FDCWD) for reading without blocking: a
// FIFO's open would wait for a writer, a device's may wait for anything. Returns the descriptor
// of a regular file only; anything else is passed over and noted, but for a missing file and a
// subdirectory of a certificate directory.
FileDescriptor openRegular(int dirFD, const std::string& name, const std::string& path,
                           const Source& source, bool inDirectory) {
    FileDescriptor fd(::openat(dirFD, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        if (errno != ENOENT) noteSkip(source, path, syscallCause("open", errno));
        return {};
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        noteSkip(source, path, syscallCause("fstat", errno));
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        if (!(inDirectory && S_ISDIR(st.st_mode)))
            noteSkip(source, path, "not a regular file but " + std::string(kindOf(st.st_mode)));
        return {};
    }
    return fd;
}

// Adds every PEM certificate of the file `fd` to the store; other PEM blocks and unreadable
// bytes are passed over, as a bundle may hold anything besides certificates.
void addCertificatesFrom(X509_STORE* store, const FileDescriptor& fd) {
    BIO* bio = BIO_new_fd(fd.get(), BIO_NOCLOSE);
    if (!bio) {
        ERR_clear_error();
        return;
    }
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);  // a duplicate is harmless
        X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();
}

void addCertificatesFromFile(X509_STORE* store, const std::string& path, const Source& source) {
    if (FileDescriptor fd = openRegular(AT_FDCWD, path, path, source, false)) addCertificatesFrom(store, fd);
}

void addCertificatesFromDirectory(X509_STORE* store, const std::string& directory, const Source& source) {
    // opendir opens with O_DIRECTORY (and without blocking): a FIFO here is refused at once.
    DIR* dir = opendir(directory.c_str());
    if (!dir) {
        if (errno != ENOENT) noteSkip(source, directory, syscallCause("open", errno));
        return;
    }
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Hashed links and plain files alike, whatever the name; opened and then looked at,
        // so what is read is what was checked.
        std::string path = directory + "/" + name;
        if (FileDescriptor fd = openRegular(dirfd(dir), name, path, source, true))
            addCertificatesFrom(store, fd);
    }
    closedir(dir);
}

struct ContextState {
    SSL_CTX* context = nullptr;
    std::string error;
    std::string skipped;
};

ContextState buildContext() {
    ContextState state;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        state.error = "tls: cannot set up the TLS library";
        return state;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    // No resumption: nothing is kept from one handshake for the next.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

    X509_STORE* store = X509_STORE_new();
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dirs = std::getenv("SSL_CERT_DIR");
    bool fileSet = file && *file;
    bool dirsSet = dirs && *dirs;
    addCertificatesFromFile(store, fileSet ? file : X509_get_default_cert_file(),
                            {fileSet ? "SSL_CERT_FILE" : "the default bundle", &state.skipped});
    std::string_view list = dirsSet ? dirs : X509_get_default_cert_dir();
    Source dirSource{dirsSet ? "SSL_CERT_DIR" : "the default certificate directory", &state.skipped};
    while (!list.empty()) {
        size_t colon = list.find(':');
        std::string_view one = list.substr(0, colon);
        if (!one.empty()) addCertificatesFromDirectory(store, std::string(one), dirSource);
        list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
    }
    // Every certificate in the store is a trust anchor, a CA below a root included.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    SSL_CTX_set_cert_store(ctx, store);  // the context owns the store now
    state.context = ctx;
    return state;
}

// Function-local, so that a use during another unit's static initialisation finds it built.
struct SharedContext {
    std::once_flag once;
    ContextState state;
    std::atomic<bool> built{false};
};
SharedContext& shared() {
    static SharedContext s;
    return s;
}

}  // namespace

Result<SSL_CTX*> sharedClientContext() {
    SharedContext& s = shared();
    std::call_once(s.once, [&s] {
        s.state = buildContext();
        s.built.store(true, std::memory_order_release);
    });
    if (!s.state.context) return fail(s.state.error);
    return s.state.context;
}

std::string skippedTrustEntries() {
    // Fixed once the context is built.
    SharedContext& s = shared();
    if (!s.built.load(std::memory_order_acquire)) return {};
    return s.state.skipped;
}

}  // namespace pc
