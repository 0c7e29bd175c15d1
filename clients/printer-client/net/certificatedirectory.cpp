#include "net/certificatedirectory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

#include "net/certificatehash.hpp"
#include "net/truststore.hpp"

namespace pc {
namespace {

struct DirectoryCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirectoryHandle = std::unique_ptr<DIR, DirectoryCloser>;

// A certificate of subject `name` in the store, or null; the store locked by the caller.
X509* heldBy(X509_STORE* store, const X509_NAME* name) {
    X509_OBJECT* found = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    return found ? X509_OBJECT_get0_X509(found) : nullptr;
}

// The store's lookup for what waits in the bundle and the directories: asked by subject when
// the store holds no certificate of that subject, it reads the files and decodes the
// certificates that carry the subject's hash.
int lookupBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
    if (type != X509_LU_X509) return 0;
    auto* directories = static_cast<CertificateDirectories*>(X509_LOOKUP_get_method_data(lookup));
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    if (!directories || !store || !directories->loadSubject(store, name, searchBudgetOfThisThread())) {
        ERR_clear_error();
        return 0;
    }
    X509_STORE_lock(store);
    X509* cert = heldBy(store, name);
    bool set = cert && X509_OBJECT_set1_X509(ret, cert) == 1;
    X509_STORE_unlock(store);
    // The answer borrows the store's reference, as OpenSSL's own lookups do: the caller takes
    // its own.
    if (set) X509_free(cert);
    return set ? 1 : 0;
}

X509_LOOKUP_METHOD* lookupMethod() {
    static X509_LOOKUP_METHOD* method = [] {
        X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("pc hashed certificate files");
        if (m) X509_LOOKUP_meth_set_get_by_subject(m, &lookupBySubject);
        return m;
    }();
    return method;
}

}  // namespace

void CertificateDirectories::addBundle(const std::string& path, const TrustOrigin& origin) {
    FileDescriptor fd = openTrustFile(path, origin, false);
    if (!fd) return;
    struct stat st{};
    if (fstat(fd.get(), &st) == 0) {
        File& file = files_[{st.st_dev, st.st_ino}];
        if (file.read) return;
        file.path = path;
        file.read = true;
    }
    if (auto pem = readTrustFile(fd, path, origin)) holdCertificates(*pem, bundleByHash_);
}

bool CertificateDirectories::addDirectory(const std::string& directory, TrustBudget& budget) {
    if (!budget.allows(directory, origin_.label)) return false;
    // opendir opens with O_DIRECTORY (and without blocking): a FIFO here is refused at once.
    DirectoryHandle dir(opendir(directory.c_str()));
    if (!dir) {
        if (errno != ENOENT) origin_.skip(directory, syscallCause("open", errno));
        return true;
    }
    std::vector<File*> seen;
    while (dirent* entry = readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = directory + "/" + name;
        if (!budget.allows(path, origin_.label)) return false;
        if (File* file = addEntry(dirfd(dir.get()), name, path)) seen.push_back(file);
    }
    // A hashed link later in the listing may vouch for a file seen before it.
    for (File* file : seen)
        if (!file->vouched) unvouched_.push_back(file);
    return true;
}

// Records one entry of a directory. Returns the file when it is a regular file seen for the
// first time under any name, for reading once the listing is done.
CertificateDirectories::File* CertificateDirectories::addEntry(int dirFD, const std::string& name,
                                                               const std::string& path) {
    // Only what an entry is, not what it holds: a FIFO or a device is passed over here
    // without being opened; a file is opened (without blocking, and checked again) when read.
    struct stat target{};
    if (fstatat(dirFD, name.c_str(), &target, 0) != 0) {
        if (errno != ENOENT) origin_.skip(path, syscallCause("stat", errno));
        return nullptr;
    }
    if (!S_ISREG(target.st_mode)) {
        if (!S_ISDIR(target.st_mode)) origin_.skip(path, notRegular(target.st_mode));
        return nullptr;
    }
    auto [at, added] = files_.try_emplace({target.st_dev, target.st_ino});
    File& file = at->second;
    if (added) {
        file.path = path;
        // Named once, under the name seen first, and never read.
        if (static_cast<unsigned long long>(target.st_size) > trustFileSizeLimit) {
            file.read = true;
            origin_.skip(path, overTheLimit());
        }
    }
    auto hash = hashOfLinkName(name);
    if (hash && !file.read && vouches(dirFD, name, target)) {
        file.vouched = true;
        byHash_.emplace(*hash, &file);
    }
    return added && !file.read ? &file : nullptr;
}

// A hashed link vouches for its file when made after the file's last change: the hash was
// taken from what the file holds now. A file changed since, or a plain file under a hashed
// name, is read at once instead, so that a stale or wrong name cannot hide a certificate that
// is there.
bool CertificateDirectories::vouches(int dirFD, const std::string& name, const struct stat& target) const {
    struct stat link{};
    if (fstatat(dirFD, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) return false;
    return link.st_ctim.tv_sec > target.st_ctim.tv_sec ||
           (link.st_ctim.tv_sec == target.st_ctim.tv_sec && link.st_ctim.tv_nsec >= target.st_ctim.tv_nsec);
}

void CertificateDirectories::readFile(X509_STORE* store, File& file) {
    file.read = true;
    FileDescriptor fd = openTrustFile(file.path, origin_, true);
    if (!fd) return;
    if (auto pem = readTrustFile(fd, file.path, origin_)) addCertificates(store, *pem);
}

// Reads the PEM certificates of a file and indexes them by subject hash.
void CertificateDirectories::holdFile(File& file) {
    file.read = true;
    FileDescriptor fd = openTrustFile(file.path, origin_, true);
    if (!fd) return;
    if (auto pem = readTrustFile(fd, file.path, origin_)) holdCertificates(*pem, heldByHash_);
}

// Reads the files no hashed link vouches for that were not read yet, holding their certificates;
// whether any was read. One the budget refuses, and those after it, wait for the next call.
bool CertificateDirectories::holdUnvouched(TrustBudget* budget) {
    bool any = false;
    size_t done = 0;
    for (; done < unvouched_.size(); ++done) {
        File& file = *unvouched_[done];
        // Vouched for by a link in a directory listed after its own, or read as such since.
        if (file.read || file.vouched) continue;
        if (budget && !budget->allows(file.path, origin_.label)) break;
        holdFile(file);
        any = true;
    }
    unvouched_.erase(unvouched_.begin(), unvouched_.begin() + static_cast<std::ptrdiff_t>(done));
    if (unvouched_.empty()) std::vector<File*>().swap(unvouched_);
    return any;
}

// Like the PEM reader of the store, passes over other blocks and stops at the first that
// cannot be read.
void CertificateDirectories::holdCertificates(const std::string& pem, HeldIndex& index) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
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
            auto hash = subjectHashOf(std::span<const unsigned char>(data, static_cast<size_t>(length)));
            if (hash) {
                held_.push_back(std::make_unique<Held>(Held{std::string(reinterpret_cast<char*>(data), length)}));
                index.emplace(*hash, held_.back().get());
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
void CertificateDirectories::addHeld(X509_STORE* store, Held& held) {
    held.added = true;
    const auto* p = reinterpret_cast<const unsigned char*>(held.der.data());
    if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(held.der.size()))) {
        X509_STORE_add_cert(store, cert);  // a duplicate is harmless
        X509_free(cert);
    }
    std::string().swap(held.der);
}

// Decodes the certificates of `index` held for `hash` that were not yet; whether any was.
bool CertificateDirectories::addHeld(X509_STORE* store, HeldIndex& index, unsigned long hash) {
    bool any = false;
    auto [from, to] = index.equal_range(hash);
    for (auto at = from; at != to; ++at) {
        if (at->second->added) continue;
        addHeld(store, *at->second);
        any = true;
    }
    return any;
}

bool CertificateDirectories::attachTo(X509_STORE* store, TrustBudget& budget) {
    if (bundleByHash_.empty() && byHash_.empty() && unvouched_.empty()) return true;
    X509_LOOKUP* lookup = lookupMethod() ? X509_STORE_add_lookup(store, lookupMethod()) : nullptr;
    if (lookup && X509_LOOKUP_set_method_data(lookup, this) == 1) return true;
    ERR_clear_error();
    return loadAll(store, budget);
}

bool CertificateDirectories::loadSubject(X509_STORE* store, const X509_NAME* name, TrustBudget* budget) {
    int ok = 0;
    unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    if (!ok) return false;
    // The bundle's certificates answer as they would sitting in the store: the directories are
    // read for a subject the bundle does not hold (another subject of the same hash included).
    if (addHeld(store, bundleByHash_, hash)) {
        X509_STORE_lock(store);
        bool held = heldBy(store, name) != nullptr;
        X509_STORE_unlock(store);
        if (held) {
            ERR_clear_error();
            return true;
        }
    }
    return loadHash(store, hash, budget);
}

bool CertificateDirectories::loadHash(X509_STORE* store, unsigned long hash, TrustBudget* budget) {
    bool any = holdUnvouched(budget);
    auto [from, to] = byHash_.equal_range(hash);
    for (auto at = from; at != to; ++at) {
        if (at->second->read) continue;
        if (budget && !budget->allows(at->second->path, origin_.label)) break;
        readFile(store, *at->second);
        any = true;
    }
    // A lookup cut short finds nothing; what it did read is kept for the next.
    if (budget && budget->cut()) {
        ERR_clear_error();
        return false;
    }
    any = addHeld(store, heldByHash_, hash) || any;
    ERR_clear_error();
    return any;
}

// Reads every file not read yet and decodes every held certificate.
bool CertificateDirectories::loadAll(X509_STORE* store, TrustBudget& budget) {
    for (auto& [id, file] : files_) {
        if (file.read) continue;
        if (!budget.allows(file.path, origin_.label)) return false;
        readFile(store, file);
    }
    for (const std::unique_ptr<Held>& held : held_)
        if (!held->added) addHeld(store, *held);
    ERR_clear_error();
    return true;
}

}  // namespace pc
