#include "net/truststore.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/filedescriptor.hpp"
#include "base/quote.hpp"

namespace pc {
namespace {

// What was passed over and why; also written by handshakes that read hashed entries. A few
// are named and the rest counted, so that a directory of thousands of strangers makes neither
// the log line that shows them nor the memory that holds them grow.
struct SkipNotes {
    static constexpr size_t named = 3;
    std::mutex mutex;
    std::vector<std::string> notes;  // at most `named`
    size_t more = 0;

    // "NOTE; NOTE; NOTE; and N more", or empty.
    std::string text() {
        std::lock_guard lock(mutex);
        std::string out;
        for (const std::string& note : notes) out += (out.empty() ? "" : "; ") + note;
        if (more > 0) out += "; and " + std::to_string(more) + " more";
        return out;
    }
};

// Where an entry came from, for the skip notes.
struct Source {
    const char* label;  // "SSL_CERT_FILE", "SSL_CERT_DIR", or the default's description
    SkipNotes* skipped;
};

void noteSkip(const Source& source, const std::string& path, std::string_view why) {
    std::lock_guard lock(source.skipped->mutex);
    if (source.skipped->notes.size() == SkipNotes::named) {
        ++source.skipped->more;
        return;
    }
    // A name may hold any byte but "/" and NUL: quoted, none of it can end or colour a log line.
    source.skipped->notes.push_back(quote(path) + " (" + source.label + "): " + std::string(why));
}

std::string_view overTheLimit() { return "larger than the 16 MiB limit of a trust file"; }
static_assert(trustFileSizeLimit == 16 * 1024 * 1024, "overTheLimit() names the limit");

std::string_view kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISDIR(mode)) return "a directory";
    return "of another kind";
}

}  // namespace

// What a build or a handshake's lookups may spend: the open's deadline and the stop. The first
// that ends the work is kept as the reason.
struct TrustSearch::Budget {
    Deadline deadline;
    const Waiter& waiter;
    std::optional<Error> cut;

    // Runs the chores that are due, then tells whether the work may go on to `path`; when it
    // may not, `cut` says why.
    bool allows(const std::string& path, const char* label) {
        if (cut) return false;
        waiter.tend();
        if (waiter.stopRequested()) {
            cut = stoppedByRequest();
        } else if (deadline.passed()) {
            cut = tlsError("the open's time limit passed while reading the trust store, before " + quote(path) + " (" +
                               label + "); let SSL_CERT_FILE and SSL_CERT_DIR name only certificate files",
                           ErrorKind::timeout);
        }
        return !cut;
    }
};

namespace {

using Budget = TrustSearch::Budget;

// The search of the handshake under way on this thread, if any.
thread_local TrustSearch* currentSearch = nullptr;

// Opens `name` (relative to `dirFD`, or a path with AT_FDCWD) for reading without blocking: a
// FIFO's open would wait for a writer, a device's may wait for anything. Returns the descriptor
// of a regular file of at most trustFileSizeLimit bytes only; anything else is passed over and
// noted, but for a missing file and a subdirectory of a certificate directory.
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
    if (static_cast<unsigned long long>(st.st_size) > trustFileSizeLimit) {
        noteSkip(source, path, overTheLimit());
        return {};
    }
    return fd;
}

// The whole of the regular file `fd`, or nothing when it has grown past the limit since it was
// opened (noted) or cannot be read (what was read counts).
std::optional<std::string> readWhole(const FileDescriptor& fd, const std::string& path, const Source& source) {
    std::string bytes;
    char chunk[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (bytes.size() + static_cast<size_t>(n) > trustFileSizeLimit) {
            noteSkip(source, path, overTheLimit());
            return std::nullopt;
        }
        bytes.append(chunk, static_cast<size_t>(n));
    }
    return bytes;
}

// Adds every PEM certificate of `bytes` to the store; other PEM blocks and unreadable bytes are
// passed over, as a bundle may hold anything besides certificates.
void addCertificatesFrom(X509_STORE* store, const std::string& bytes) {
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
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

// Reads the regular file `path` into the store.
void readInto(X509_STORE* store, const std::string& path, const Source& source, bool inDirectory) {
    FileDescriptor fd = openRegular(AT_FDCWD, path, path, source, inDirectory);
    if (!fd) return;
    if (auto bytes = readWhole(fd, path, source)) addCertificatesFrom(store, *bytes);
}

// "HASH.N" as `openssl rehash` names its links: eight lowercase hex digits of the subject
// hash, a dot, a decimal sequence number. OpenSSL's directory lookup opens exactly these.
std::optional<unsigned long> hashOfLinkName(std::string_view name) {
    if (name.size() < 10 || name[8] != '.') return std::nullopt;
    unsigned long hash = 0;
    for (size_t i = 0; i < 8; ++i) {
        char c = name[i];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return std::nullopt;
        hash = hash << 4 | static_cast<unsigned long>(digit);
    }
    for (size_t i = 9; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
    return hash;
}

// One DER element at p: its whole encoding is [p, *next), its contents [*body, *next).
bool derElement(const unsigned char* p, const unsigned char* end, unsigned char* tag,
                const unsigned char** body, const unsigned char** next) {
    if (end - p < 2) return false;
    *tag = p[0];
    size_t length = p[1];
    p += 2;
    if (length & 0x80) {
        size_t count = length & 0x7f;
        if (count == 0 || count > 3 || static_cast<size_t>(end - p) < count) return false;
        length = 0;
        for (size_t i = 0; i < count; ++i) length = length << 8 | *p++;
    }
    if (static_cast<size_t>(end - p) < length) return false;
    *body = p;
    *next = p + length;
    return true;
}

// The subject hash of a DER certificate, found without decoding the certificate: decoding
// one (its key above all) is what made reading a trust store slow.
//   Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL, serial,
//                              signature, issuer, validity, subject, ... }, ... }
std::optional<unsigned long> subjectHashOf(const unsigned char* der, size_t size) {
    const unsigned char* end = der + size;
    unsigned char tag = 0;
    const unsigned char *body = nullptr, *next = nullptr;
    if (!derElement(der, end, &tag, &body, &next) || tag != 0x30) return std::nullopt;
    if (!derElement(body, next, &tag, &body, &next) || tag != 0x30) return std::nullopt;
    const unsigned char* p = body;
    end = next;
    if (!derElement(p, end, &tag, &body, &next)) return std::nullopt;
    if (tag == 0xa0) {
        p = next;
        if (!derElement(p, end, &tag, &body, &next)) return std::nullopt;
    }
    for (int skip = 0; skip < 4; ++skip) {  // serial, signature, issuer, validity
        p = next;
        if (!derElement(p, end, &tag, &body, &next)) return std::nullopt;
    }
    if (tag != 0x30) return std::nullopt;
    const unsigned char* at = p;
    X509_NAME* subject = d2i_X509_NAME(nullptr, &at, next - p);
    if (!subject) return std::nullopt;
    int ok = 0;
    unsigned long hash = X509_NAME_hash_ex(subject, nullptr, nullptr, &ok);
    X509_NAME_free(subject);
    if (!ok) return std::nullopt;
    return hash;
}

// The certificate files of the directories, each file once however many names it has (a
// system directory holds every authority twice: its own name and a hashed link to it). Files
// a hashed link vouches for are read when a chain first asks for their subject. The rest are
// read at once, but their certificates are only indexed by subject hash and decoded into the
// store when a chain asks for that subject. What is read is kept, so no file is read twice.
// Every step that reads or lists asks its budget first; one that is refused leaves what it
// did not get to for a later call.
class DirectoryIndex {
public:
    explicit DirectoryIndex(Source source) : source_(source) {}

    // Lists one directory; reads at once the files no hashed link vouches for, and holds
    // their certificates undecoded. False when the budget ran out.
    bool addDirectory(const std::string& directory, Budget& budget);

    // Reads the files whose hashed links carry `hash` and were not read yet, as far as the
    // budget (if any) allows. Returns whether any was.
    bool loadHash(X509_STORE* store, unsigned long hash, Budget* budget);

    // Reads every file not read yet: for a store that cannot take the lookup. False when the
    // budget ran out.
    bool loadAll(X509_STORE* store, Budget& budget);

    // Reads the bundle `path` now and records it, so that a directory holding the same file
    // (the system's bundle sits in the system's directory) does not read it again.
    void addBundle(X509_STORE* store, const std::string& path, const Source& source);

    // Whether some file or certificate waits for the store's lookup.
    bool needsLookup() const { return !byHash_.empty() || !heldByHash_.empty(); }

private:
    struct File {
        std::string path;           // one of its names
        bool vouched = false;       // a fresh hashed link names it
        bool read = false;
        std::vector<unsigned long> hashes;
    };
    // A certificate read from a file but not decoded yet.
    struct Held {
        std::string der;
        bool added = false;
    };
    File* addEntry(int dirFD, const std::string& name, const std::string& path);
    void readFile(X509_STORE* store, File& file);
    void holdFile(File& file);
    void holdCertificates(const std::string& bytes);
    static void addHeld(X509_STORE* store, Held& held);

    Source source_;
    std::vector<std::unique_ptr<Held>> held_;
    std::multimap<unsigned long, Held*> heldByHash_;
    std::mutex mutex_;
    std::map<std::pair<dev_t, ino_t>, File> files_;
    std::multimap<unsigned long, File*> byHash_;
};

void DirectoryIndex::readFile(X509_STORE* store, File& file) {
    file.read = true;
    readInto(store, file.path, source_, true);
}

// Reads the PEM certificates of a file and indexes them by subject hash.
void DirectoryIndex::holdFile(File& file) {
    file.read = true;
    FileDescriptor fd = openRegular(AT_FDCWD, file.path, file.path, source_, true);
    if (!fd) return;
    if (auto bytes = readWhole(fd, file.path, source_)) holdCertificates(*bytes);
}

// Like the PEM reader of the store, passes over other blocks and stops at the first that
// cannot be read.
void DirectoryIndex::holdCertificates(const std::string& bytes) {
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    if (!bio) {
        ERR_clear_error();
        return;
    }
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) break;
        std::string_view kind = name;
        bool readable = true;
        if (kind == PEM_STRING_X509 || kind == PEM_STRING_X509_OLD) {
            auto hash = subjectHashOf(data, static_cast<size_t>(length));
            if (hash) {
                held_.push_back(std::make_unique<Held>(Held{std::string(reinterpret_cast<char*>(data), length)}));
                heldByHash_.emplace(*hash, held_.back().get());
            }
            readable = hash.has_value();
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (!readable) break;
    }
    BIO_free(bio);
    ERR_clear_error();
}

// Decodes a held certificate into the store and lets its bytes go.
void DirectoryIndex::addHeld(X509_STORE* store, Held& held) {
    held.added = true;
    const auto* p = reinterpret_cast<const unsigned char*>(held.der.data());
    if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(held.der.size()))) {
        X509_STORE_add_cert(store, cert);  // a duplicate is harmless
        X509_free(cert);
    }
    std::string().swap(held.der);
}

// Records one entry of a directory. Returns the file when it is a regular file seen for the
// first time under any name, for reading once the listing is done.
DirectoryIndex::File* DirectoryIndex::addEntry(int dirFD, const std::string& name, const std::string& path) {
    // Only what an entry is, not what it holds: a FIFO or a device is passed over here
    // without being opened; a file is opened (without blocking, and checked again) when read.
    struct stat target{};
    if (fstatat(dirFD, name.c_str(), &target, 0) != 0) {
        if (errno != ENOENT) noteSkip(source_, path, syscallCause("stat", errno));
        return nullptr;
    }
    if (!S_ISREG(target.st_mode)) {
        if (!S_ISDIR(target.st_mode)) noteSkip(source_, path, "not a regular file but " + std::string(kindOf(target.st_mode)));
        return nullptr;
    }
    auto [at, added] = files_.try_emplace({target.st_dev, target.st_ino});
    File& file = at->second;
    if (added) {
        file.path = path;
        // Named once, under the name seen first, and never read.
        if (static_cast<unsigned long long>(target.st_size) > trustFileSizeLimit) {
            file.read = true;
            noteSkip(source_, path, overTheLimit());
        }
    }
    auto hash = hashOfLinkName(name);
    if (!hash || file.read) return added && !file.read ? &file : nullptr;
    // A hashed link vouches for its file when made after the file's last change: the
    // hash was taken from what the file holds now. A file changed since, or a plain file
    // under a hashed name, is read at once instead, so that a stale or wrong name cannot
    // hide a certificate that is there.
    struct stat link{};
    if (fstatat(dirFD, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
        bool fresh = link.st_ctim.tv_sec > target.st_ctim.tv_sec ||
                     (link.st_ctim.tv_sec == target.st_ctim.tv_sec && link.st_ctim.tv_nsec >= target.st_ctim.tv_nsec);
        if (fresh) {
            file.vouched = true;
            file.hashes.push_back(*hash);
            byHash_.emplace(*hash, &file);
        }
    }
    return added ? &file : nullptr;
}

bool DirectoryIndex::addDirectory(const std::string& directory, Budget& budget) {
    if (!budget.allows(directory, source_.label)) return false;
    // opendir opens with O_DIRECTORY (and without blocking): a FIFO here is refused at once.
    DIR* dir = opendir(directory.c_str());
    if (!dir) {
        if (errno != ENOENT) noteSkip(source_, directory, syscallCause("open", errno));
        return true;
    }
    std::vector<File*> seen;
    bool whole = true;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = directory + "/" + name;
        if (!budget.allows(path, source_.label)) {
            whole = false;
            break;
        }
        if (File* file = addEntry(dirfd(dir), name, path)) seen.push_back(file);
    }
    closedir(dir);
    for (File* file : seen) {
        if (!whole || !budget.allows(file->path, source_.label)) return false;
        if (!file->vouched && !file->read) holdFile(*file);
    }
    return whole;
}

bool DirectoryIndex::loadHash(X509_STORE* store, unsigned long hash, Budget* budget) {
    std::lock_guard lock(mutex_);
    bool any = false;
    auto [from, to] = byHash_.equal_range(hash);
    for (auto at = from; at != to; ++at) {
        if (at->second->read) continue;
        if (budget && !budget->allows(at->second->path, source_.label)) break;
        readFile(store, *at->second);
        any = true;
    }
    auto [heldFrom, heldTo] = heldByHash_.equal_range(hash);
    for (auto at = heldFrom; at != heldTo; ++at) {
        if (at->second->added) continue;
        addHeld(store, *at->second);
        any = true;
    }
    ERR_clear_error();
    return any;
}

void DirectoryIndex::addBundle(X509_STORE* store, const std::string& path, const Source& source) {
    FileDescriptor fd = openRegular(AT_FDCWD, path, path, source, false);
    if (!fd) return;
    struct stat st{};
    if (fstat(fd.get(), &st) == 0) {
        File& file = files_[{st.st_dev, st.st_ino}];
        if (file.read) return;
        file.path = path;
        file.read = true;
    }
    if (auto bytes = readWhole(fd, path, source)) addCertificatesFrom(store, *bytes);
}

bool DirectoryIndex::loadAll(X509_STORE* store, Budget& budget) {
    std::lock_guard lock(mutex_);
    for (auto& [id, file] : files_) {
        if (file.read) continue;
        if (!budget.allows(file.path, source_.label)) return false;
        readFile(store, file);
    }
    for (auto& [hash, held] : heldByHash_)
        if (!held->added) addHeld(store, *held);
    ERR_clear_error();
    return true;
}

// The store's lookup for the hashed files: asked by subject when the store holds no
// certificate of that subject, it reads the files whose links carry the subject's hash.
int lookupBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
    if (type != X509_LU_X509) return 0;
    auto* index = static_cast<DirectoryIndex*>(X509_LOOKUP_get_method_data(lookup));
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    int ok = 0;
    unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    if (!index || !store || !ok || !index->loadHash(store, hash, currentSearch ? currentSearch->budget() : nullptr)) {
        ERR_clear_error();
        return 0;
    }
    X509_STORE_lock(store);
    X509_OBJECT* found = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    X509* cert = found ? X509_OBJECT_get0_X509(found) : nullptr;
    bool set = cert && X509_OBJECT_set1_X509(ret, cert) == 1;
    X509_STORE_unlock(store);
    // The answer borrows the store's reference, as OpenSSL's own lookups do: the caller takes
    // its own.
    if (set) X509_free(cert);
    return set ? 1 : 0;
}

X509_LOOKUP_METHOD* directoryLookupMethod() {
    static X509_LOOKUP_METHOD* method = [] {
        X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("pc hashed certificate files");
        if (m) X509_LOOKUP_meth_set_get_by_subject(m, &lookupBySubject);
        return m;
    }();
    return method;
}

}  // namespace

struct ClientContext::State {
    SSL_CTX* context = nullptr;
    SkipNotes skipped;
    std::unique_ptr<DirectoryIndex> directories;  // read from by the store's lookup

    // The context (and its store) first: the store's lookup refers to the index.
    ~State() { SSL_CTX_free(context); }
};

ClientContext::ClientContext(std::unique_ptr<State> state) : state_(std::move(state)) {}
ClientContext::~ClientContext() = default;

SSL_CTX* ClientContext::get() const { return state_->context; }

std::string ClientContext::skippedEntries() const { return state_->skipped.text(); }

namespace {

// A client context with the settings every connection shares and an empty store.
SSL_CTX* newClientContext() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    // No resumption: nothing is kept from one handshake for the next.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Every certificate in the store is a trust anchor, a CA below a root included.
    X509_STORE_set_flags(SSL_CTX_get_cert_store(ctx), X509_V_FLAG_PARTIAL_CHAIN);
    return ctx;
}

// Reads the bundle and lists the directories named by the environment into the context's
// store. False when the budget ran out.
bool fillStore(ClientContext::State& state, Budget& budget) {
    X509_STORE* store = SSL_CTX_get_cert_store(state.context);
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dirs = std::getenv("SSL_CERT_DIR");
    bool fileSet = file && *file;
    bool dirsSet = dirs && *dirs;
    std::string bundle = fileSet ? file : X509_get_default_cert_file();
    Source bundleSource{fileSet ? "SSL_CERT_FILE" : "the default bundle", &state.skipped};
    Source dirSource{dirsSet ? "SSL_CERT_DIR" : "the default certificate directory", &state.skipped};
    state.directories = std::make_unique<DirectoryIndex>(dirSource);
    if (!budget.allows(bundle, bundleSource.label)) return false;
    state.directories->addBundle(store, bundle, bundleSource);
    std::string_view list = dirsSet ? dirs : X509_get_default_cert_dir();
    while (!list.empty()) {
        size_t colon = list.find(':');
        std::string_view one = list.substr(0, colon);
        if (!one.empty() && !state.directories->addDirectory(std::string(one), budget)) return false;
        list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
    }
    if (!state.directories->needsLookup()) return true;
    X509_LOOKUP* lookup = directoryLookupMethod() ? X509_STORE_add_lookup(store, directoryLookupMethod()) : nullptr;
    if (lookup && X509_LOOKUP_set_method_data(lookup, state.directories.get()) == 1) return true;
    ERR_clear_error();
    return state.directories->loadAll(store, budget);
}

}  // namespace

Result<std::unique_ptr<ClientContext>> buildClientContext(Deadline deadline, const Waiter& waiter) {
    auto state = std::make_unique<ClientContext::State>();
    state->context = newClientContext();
    if (!state->context) return fail(tlsError("cannot set up the TLS library"));
    Budget budget{deadline, waiter, std::nullopt};
    if (!fillStore(*state, budget)) return fail(std::move(*budget.cut));
    return std::unique_ptr<ClientContext>(new ClientContext(std::move(state)));
}

TrustSearch::TrustSearch(Deadline deadline, const Waiter& waiter)
    : budget_(std::make_unique<Budget>(Budget{deadline, waiter, std::nullopt})), outer_(currentSearch) {
    currentSearch = this;
}

TrustSearch::~TrustSearch() { currentSearch = outer_; }

const std::optional<Error>& TrustSearch::cut() const { return budget_->cut; }

Result<ClientContext*> sharedClientContext(Deadline deadline, const Waiter& waiter) {
    // Function-local, so that a use during another unit's static initialisation finds it built.
    static std::mutex mutex;
    static std::unique_ptr<ClientContext> shared;
    std::lock_guard lock(mutex);
    if (!shared) {
        auto built = buildClientContext(deadline, waiter);
        if (!built) return fail(std::move(built.error()));
        shared = std::move(*built);
    }
    return shared.get();
}

}  // namespace pc
