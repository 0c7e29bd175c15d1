// The certificate files of trust directories, read as chains need them.
#pragma once

#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/trustfiles.hpp"

namespace pc {

// The certificates of the bundle and of the directories' files, each file once however many
// names it has (a system directory holds every authority twice: its own name and a hashed
// link to it, and the system's bundle sits in it too). The bundle is read at once. Files a
// hashed link vouches for are read when a chain first asks for their subject. The rest of a
// directory's files may hold any subject, so all of them are read when a chain first asks the
// directories for any subject: a chain whose issuer the bundle holds never reads them. What is
// read is only indexed by subject hash, and decoded into the store when a chain asks for that
// subject: decoding a certificate costs ten times what finding its subject does, and a store
// holds some 140 of them where a chain needs one or two. What is read is kept, so no file is
// read twice. Every step that reads or lists asks its budget first; one that is refused leaves
// what it did not get to for a later call.
class CertificateDirectories {
public:
    explicit CertificateDirectories(TrustOrigin origin) : origin_(origin) {}
    CertificateDirectories(const CertificateDirectories&) = delete;
    CertificateDirectories& operator=(const CertificateDirectories&) = delete;

    // Reads the bundle `path` now, holding its certificates undecoded, and records it, so that
    // a directory holding the same file (the system's bundle sits in the system's directory)
    // does not read it again.
    void addBundle(const std::string& path, const TrustOrigin& origin);

    // Lists one directory, reading none of its files. False when the budget ran out.
    bool addDirectory(const std::string& directory, TrustBudget& budget);

    // Lets chains find what is held here through the store's lookup by subject, which then
    // spends the budget of the search under way on its thread (searchBudgetOfThisThread()).
    // A store that cannot take the lookup gets every file and certificate at once instead.
    // `this` must outlive the store. False when the budget ran out.
    bool attachTo(X509_STORE* store, TrustBudget& budget);

    // Decodes into the store what a chain asking for the subject `name` needs: the bundle's
    // certificates of its hash, and when none of them is of that subject, what the directories
    // hold for the hash. Whether the store may hold a certificate of that subject now; false
    // when the budget (if any) ran out: a lookup cut short finds nothing.
    bool loadSubject(X509_STORE* store, const X509_NAME* name, TrustBudget* budget);

private:
    struct File {
        std::string path;      // one of its names
        bool vouched = false;  // a fresh hashed link names it
        bool read = false;
    };
    // A certificate read from a file but not decoded yet.
    struct Held {
        std::string der;
        bool added = false;
    };
    using HeldIndex = std::multimap<unsigned long, Held*>;
    File* addEntry(int dirFD, const std::string& name, const std::string& path);
    bool vouches(int dirFD, const std::string& name, const struct stat& target) const;
    void readFile(X509_STORE* store, File& file);
    void holdFile(File& file);
    void holdCertificates(const std::string& pem, HeldIndex& index);
    bool holdUnvouched(TrustBudget* budget);
    static void addHeld(X509_STORE* store, Held& held);
    static bool addHeld(X509_STORE* store, HeldIndex& index, unsigned long hash);
    bool loadAll(X509_STORE* store, TrustBudget& budget);
    // Reads what a chain asking for a subject of `hash` needs from the directories and was not
    // read yet, as far as the budget (if any) allows: every file no hashed link vouches for,
    // then the files whose hashed links carry `hash`; decodes the certificates held for `hash`.
    // Returns whether any certificate or file was; false when the budget ran out.
    bool loadHash(X509_STORE* store, unsigned long hash, TrustBudget* budget);

    TrustOrigin origin_;
    std::vector<std::unique_ptr<Held>> held_;
    HeldIndex bundleByHash_;  // the bundle's
    HeldIndex heldByHash_;    // the directories' files
    std::map<std::pair<dev_t, ino_t>, File> files_;
    std::multimap<unsigned long, File*> byHash_;
    std::vector<File*> unvouched_;  // listed, not vouched for, waiting for the first lookup
};

}  // namespace pc
