// The trust store, built in this process from the sources each test names: read without
// blocking, regular files only, whatever the entries are, each up to a size limit, never past
// the open's deadline or a stop, and a directory's files when a chain needs them.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "base/quote.hpp"
#include "base/stop.hpp"
#include "net/tcp.hpp"
#include "net/tls.hpp"
#include "net/truststore.hpp"
#include "support/scriptedserver.hpp"
#include "support/tlsfixture.hpp"

namespace {

using namespace std::chrono_literals;
using pc::Deadline;
using pc::ErrorKind;
using pctest::TempDir;
using pctest::TestCA;

constexpr off_t MiB = 1024 * 1024;
constexpr off_t GiB = 1024 * MiB;

// Sets SSL_CERT_FILE and SSL_CERT_DIR for the life of the object (unset when null); unset
// before and after.
class TrustVariables {
public:
    TrustVariables(const char* file, const char* directories) {
        if (file) setenv("SSL_CERT_FILE", file, 1);
        if (directories) setenv("SSL_CERT_DIR", directories, 1);
    }
    ~TrustVariables() {
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
    }
};

pc::TrustSources sources(std::string bundle, std::vector<std::string> directories) {
    return {.bundle = std::move(bundle), .directories = std::move(directories)};
}

pc::Result<std::unique_ptr<pc::ClientContext>> build(const pc::TrustSources& from,
                                                     Deadline deadline = Deadline::after(60s)) {
    return pc::buildClientContext(from, deadline, pc::Waiter::plain());
}

// A file of `size` bytes that starts with `head`; the rest is a hole, so a big one is cheap.
void writeSparse(const std::string& path, off_t size, const std::string& head = "") {
    std::ofstream(path, std::ios::binary) << head;
    ASSERT_EQ(truncate(path.c_str(), size), 0) << path;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

X509* readCertificate(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    return cert;
}

// "HASH.0" for a certificate file, as `openssl rehash` names its link.
std::string hashedName(const std::string& certFile) {
    X509* cert = readCertificate(certFile);
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.0", cert ? X509_subject_name_hash(cert) : 0ul);
    X509_free(cert);
    return name;
}

// How many certificates of the subject of `certFile` a chain finds in the store, the store's
// lookup of a directory's files included.
int certificatesFor(const pc::ClientContext& context, const std::string& certFile) {
    X509* cert = readCertificate(certFile);
    if (!cert) return -1;
    X509_STORE_CTX* lookup = X509_STORE_CTX_new();
    int count = -1;
    if (X509_STORE_CTX_init(lookup, SSL_CTX_get_cert_store(context.get()), nullptr, nullptr) == 1) {
        STACK_OF(X509)* found = X509_STORE_CTX_get1_certs(lookup, X509_get_subject_name(cert));
        count = found ? sk_X509_num(found) : 0;
        sk_X509_pop_free(found, X509_free);
    }
    X509_STORE_CTX_free(lookup);
    X509_free(cert);
    return count;
}

int certificatesDecoded(const pc::ClientContext& context) {
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.get())));
}

// A chore that asks for the stop on its `stopAt`-th run; due at every look.
class StopOnRun : public pc::Chore {
public:
    StopOnRun(pc::StopRequest& stop, int stopAt) : stop_(stop), stopAt_(stopAt) {}
    pc::ChoreWait wants() const override { return {.due = Deadline::after(0s)}; }
    void run(short) override {
        if (++runs == stopAt_) stop_.request();
    }
    int runs = 0;

private:
    pc::StopRequest& stop_;
    int stopAt_;
};

// Changes a file's status time until it is later than the link's, however coarse the clock.
bool changeAfter(const std::string& file, const std::string& link) {
    struct stat l {}, f {};
    if (lstat(link.c_str(), &l) != 0) return false;
    for (int i = 0; i < 100000; ++i) {
        if (chmod(file.c_str(), i % 2 ? 0644 : 0600) != 0 || stat(file.c_str(), &f) != 0) return false;
        if (f.st_ctim.tv_sec > l.st_ctim.tv_sec ||
            (f.st_ctim.tv_sec == l.st_ctim.tv_sec && f.st_ctim.tv_nsec > l.st_ctim.tv_nsec))
            return true;
    }
    return false;
}

// A loopback TLS server for `certificate` that holds each connection until the client closes.
class TLSServer {
public:
    explicit TLSServer(const pctest::CertificateFiles& certificate)
        : server_([certificate](int& fd) {
              pctest::TLSServerSession session(fd, certificate);
              if (session.ok()) session.readUntilCloseNotify();
          }) {
        // The session writes its tickets after the client's last handshake message, by which
        // time a client that only checks the handshake may have closed.
        ::signal(SIGPIPE, SIG_IGN);
    }

    // A handshake for "localhost" verified against `context`.
    pc::Result<std::unique_ptr<pc::Transport>> open(pc::ClientContext& context, const pc::Waiter& waiter) {
        auto tcp = pc::dialTCP({"127.0.0.1", std::to_string(server_.port())}, Deadline::after(5s), waiter);
        if (!tcp) return pc::fail(tcp.error());
        return pc::startTLS(std::move(tcp->transport), "localhost", Deadline::after(5s), context);
    }

    // The same, closed again when it succeeded: "OK" or the error's text.
    std::string handshake(pc::ClientContext& context) {
        auto result = open(context, pc::Waiter::plain());
        if (!result) return result.error().text;
        (*result)->close();
        return "OK";
    }

private:
    pctest::ScriptedServer server_;
};

// Once a FIFO's open has blocked, a writer's open is what releases it.
void releaseFIFO(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
}

// A bundle and a directory that hold FIFOs, a stranger (a directory) and one good certificate.
TEST(TrustStore, ReadsRegularFilesOnlyAndNamesWhatItSkipped) {
    TempDir dir;
    pctest::TestCA ca(dir.path());
    std::string bundle = dir.file("bundle.fifo");
    ASSERT_EQ(mkfifo(bundle.c_str(), 0600), 0);
    std::filesystem::create_directories(dir.file("certs/sub"));
    std::string inDir = dir.file("certs/trusted.fifo");
    ASSERT_EQ(mkfifo(inDir.c_str(), 0600), 0);
    // Any name counts in a directory, not only hashed ones.
    std::filesystem::copy_file(ca.certFile(), dir.file("certs/our-ca.txt"));

    auto reading = std::async(std::launch::async, [&] {
        return build(sources(bundle, {dir.file("certs"), dir.file("missing")}), Deadline::none());
    });
    if (reading.wait_for(10s) != std::future_status::ready) {
        releaseFIFO(bundle);
        releaseFIFO(inDir);
        FAIL() << "reading the trust store blocked";
    }
    auto ctx = reading.get();
    ASSERT_TRUE(ctx.has_value()) << ctx.error().text;
    // The one certificate is there for a chain that asks for its subject.
    EXPECT_EQ(certificatesFor(**ctx, ca.certFile()), 1);
    EXPECT_EQ(certificatesDecoded(**ctx), 1);

    std::string skipped = (*ctx)->skippedEntries();
    EXPECT_NE(skipped.find(pc::quote(bundle) + " (SSL_CERT_FILE): not a regular file but a FIFO"), std::string::npos)
        << skipped;
    EXPECT_NE(skipped.find(pc::quote(inDir) + " (SSL_CERT_DIR): not a regular file but a FIFO"), std::string::npos)
        << skipped;
    // Subdirectories are not searched, and a missing directory is nothing to report.
    EXPECT_EQ(skipped.find("sub"), std::string::npos) << skipped;
    EXPECT_EQ(skipped.find("missing"), std::string::npos) << skipped;
}

// The sources as the environment names them: a bundle, ":"-separated directories, and
// OpenSSL's own locations for what is unset or empty.
TEST(TrustStore, SourcesFromTheEnvironment) {
    const std::string defaultBundle = X509_get_default_cert_file();
    const std::string defaultDirectory = X509_get_default_cert_dir();
    struct Case {
        const char* file;
        const char* directories;
        std::string bundle, bundleLabel;
        std::vector<std::string> expectedDirectories;
        std::string directoryLabel;
    };
    const Case cases[] = {
        {"/etc/ca.pem", "/a::/b:", "/etc/ca.pem", "SSL_CERT_FILE", {"/a", "/b"}, "SSL_CERT_DIR"},
        {nullptr, "/a", defaultBundle, "the default bundle", {"/a"}, "SSL_CERT_DIR"},
        {"", "", defaultBundle, "the default bundle", {defaultDirectory}, "the default certificate directory"},
        {"/etc/ca.pem", nullptr, "/etc/ca.pem", "SSL_CERT_FILE", {defaultDirectory},
         "the default certificate directory"},
        {"/etc/ca.pem", ":", "/etc/ca.pem", "SSL_CERT_FILE", {}, "SSL_CERT_DIR"},
    };
    for (const Case& c : cases) {
        TrustVariables trust(c.file, c.directories);
        pc::TrustSources got = pc::TrustSources::fromProcess();
        std::string what = std::string(c.file ? c.file : "(unset)") + " " + (c.directories ? c.directories : "(unset)");
        EXPECT_EQ(got.bundle, c.bundle) << what;
        EXPECT_EQ(got.bundleLabel, c.bundleLabel) << what;
        EXPECT_EQ(got.directories, c.expectedDirectories) << what;
        EXPECT_EQ(got.directoryLabel, c.directoryLabel) << what;
    }
}

// A refusal for want of an authority names the entries the store passed over, one of which
// may be that authority.
TEST(TrustStore, RefusalNamesWhatWasSkipped) {
    TempDir dir;
    TestCA ca(dir.path());
    TLSServer tlsServer(ca.issue("server"));
    std::string fifo = dir.file("bundle.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string refused =
        "tls: certificate verify failed: the certificate is signed by an authority the trust store does not "
        "hold (unable to get local issuer certificate); add that authority through SSL_CERT_FILE or SSL_CERT_DIR";
    struct Case {
        pc::TrustSources from;
        std::string expected;
    };
    const Case cases[] = {
        {sources(dir.file("none.pem"), {}), refused},
        {sources(fifo, {}), refused + " (skipped: " + pc::quote(fifo) + " (SSL_CERT_FILE): not a regular file but a FIFO)"},
        {sources(ca.certFile(), {}), "OK"},
    };
    for (const Case& c : cases) {
        auto context = build(c.from);
        ASSERT_TRUE(context.has_value()) << context.error().text;
        EXPECT_EQ(tlsServer.handshake(**context), c.expected) << c.from.bundle;
    }
}

// A certificate directory: nothing is decoded before a chain asks for a subject, a stale or
// wrong hashed name hides no certificate, and each file is read once (the second handshake
// finds the certificate with the directory emptied).
TEST(TrustStore, CertificateDirectoryReadWhenNeededAndOnce) {
    TempDir dir;
    TestCA ca(dir.path());
    TLSServer tlsServer(ca.issue("server"));
    namespace fs = std::filesystem;
    // A fresh hashed link beside the file it names, as `openssl rehash` leaves a directory.
    fs::create_directories(dir.file("linked"));
    fs::copy_file(ca.certFile(), dir.file("linked/authority.pem"));
    fs::create_symlink("authority.pem", dir.file("linked/" + hashedName(ca.certFile())));
    // The same, but the file changed after the link was made: its hash may be another now.
    fs::create_directories(dir.file("stale"));
    fs::copy_file(ca.certFile(), dir.file("stale/authority.pem"));
    fs::create_symlink("authority.pem", dir.file("stale/" + hashedName(ca.certFile())));
    ASSERT_TRUE(changeAfter(dir.file("stale/authority.pem"), dir.file("stale/" + hashedName(ca.certFile()))));
    // A plain file under a hashed name that is not its subject's.
    fs::create_directories(dir.file("misnamed"));
    fs::copy_file(ca.certFile(), dir.file("misnamed/00000000.0"));
    // A link whose file lies outside the directory.
    fs::create_directories(dir.file("outside"));
    fs::create_symlink(ca.certFile(), dir.file("outside/" + hashedName(ca.certFile())));
    for (const char* directory : {"linked", "stale", "misnamed", "outside"}) {
        auto context = build(sources(dir.file("empty.pem"), {dir.file(directory)}));
        ASSERT_TRUE(context.has_value()) << context.error().text;
        EXPECT_EQ(certificatesDecoded(**context), 0) << directory;
        EXPECT_EQ(tlsServer.handshake(**context), "OK") << directory;
        EXPECT_EQ(certificatesDecoded(**context), 1) << directory;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(dir.file(directory))) fs::remove(entry.path(), ignored);
        EXPECT_EQ(tlsServer.handshake(**context), "OK") << directory;
    }
}

// The bundle is read at once, but a certificate of it is decoded only when a chain asks for its
// subject: a chain needs one or two of the 140 a system's bundle holds.
TEST(TrustStore, BundleCertificatesDecodedWhenAChainAsks) {
    TempDir dir;
    TestCA ca(dir.path());
    std::filesystem::create_directories(dir.file("other"));
    TestCA other(dir.file("other"), "another test CA");
    TLSServer tlsServer(ca.issue("server"));
    std::ofstream(dir.file("bundle.pem")) << readFile(other.certFile()) << readFile(ca.certFile());
    auto context = build(sources(dir.file("bundle.pem"), {}));
    ASSERT_TRUE(context.has_value()) << context.error().text;
    // Gone now, the bundle was read.
    std::filesystem::remove(dir.file("bundle.pem"));
    EXPECT_EQ(certificatesDecoded(**context), 0);
    EXPECT_EQ(tlsServer.handshake(**context), "OK");
    EXPECT_EQ(certificatesDecoded(**context), 1);
    EXPECT_EQ(certificatesFor(**context, other.certFile()), 1);
    EXPECT_EQ(certificatesDecoded(**context), 2);
}

// A directory's files that no hashed link names (the system's bundle sits among them) may hold
// any subject: all of them are read when a chain first asks the directory for one, and not
// before. A store whose bundle holds the issuer never reads them; a refusal names a file that
// could not be read then.
TEST(TrustStore, UnlinkedDirectoryFilesReadWhenAChainFirstAsks) {
    namespace fs = std::filesystem;
    TempDir dir;
    TestCA ca(dir.path());
    fs::create_directories(dir.file("other"));
    TestCA other(dir.file("other"), "another test CA");
    TLSServer tlsServer(ca.issue("server"));
    fs::create_directories(dir.file("certs"));
    fs::copy_file(other.certFile(), dir.file("certs/other.pem"));
    fs::copy_file(ca.certFile(), dir.file("certs/authority.crt"));
    // Moved away after a handshake, the directory has nothing more to give: what a lookup
    // finds in it then was read before.
    auto otherFoundWithTheDirectoryGone = [&](const pc::ClientContext& context) {
        fs::rename(dir.file("certs"), dir.file("away"));
        int found = certificatesFor(context, other.certFile());
        fs::rename(dir.file("away"), dir.file("certs"));
        return found;
    };

    auto bundled = build(sources(ca.certFile(), {dir.file("certs")}));
    ASSERT_TRUE(bundled.has_value()) << bundled.error().text;
    EXPECT_EQ(tlsServer.handshake(**bundled), "OK");
    EXPECT_EQ(otherFoundWithTheDirectoryGone(**bundled), 0);

    auto unbundled = build(sources(dir.file("none.pem"), {dir.file("certs")}));
    ASSERT_TRUE(unbundled.has_value()) << unbundled.error().text;
    EXPECT_EQ(certificatesDecoded(**unbundled), 0);
    EXPECT_EQ(tlsServer.handshake(**unbundled), "OK");
    EXPECT_EQ(certificatesDecoded(**unbundled), 1);
    // The other file was read with the authority's, though no chain asked for its subject yet.
    EXPECT_EQ(otherFoundWithTheDirectoryGone(**unbundled), 1);

    // Listed as a file, a FIFO by the time a chain asks.
    fs::create_directories(dir.file("swapped"));
    fs::copy_file(other.certFile(), dir.file("swapped/other.pem"));
    auto swapped = build(sources(dir.file("none.pem"), {dir.file("swapped")}));
    ASSERT_TRUE(swapped.has_value()) << swapped.error().text;
    fs::remove(dir.file("swapped/other.pem"));
    ASSERT_EQ(mkfifo(dir.file("swapped/other.pem").c_str(), 0600), 0);
    std::string refused = tlsServer.handshake(**swapped);
    EXPECT_TRUE(refused.ends_with("(skipped: " + pc::quote(dir.file("swapped/other.pem")) +
                                  " (SSL_CERT_DIR): not a regular file but a FIFO)"))
        << refused;
}

// A lookup of those files cut short finds nothing and leaves the files it did not get to for
// the next, which reads those and no other: each file is read once, whichever search reads it.
TEST(TrustStore, UnlinkedDirectoryFilesCutShortAreLeftForTheNextSearch) {
    TempDir dir;
    TestCA ca(dir.path());
    std::filesystem::create_directories(dir.file("other"));
    TestCA other(dir.file("other"), "another test CA");
    std::filesystem::create_directories(dir.file("certs"));
    constexpr int files = 10;
    for (int i = 1; i < files; ++i)
        std::filesystem::copy_file(other.certFile(), dir.file("certs/other" + std::to_string(i) + ".pem"));
    std::filesystem::copy_file(ca.certFile(), dir.file("certs/authority.crt"));

    for (int readFirst : {0, 4, files - 1}) {
        auto context = build(sources(dir.file("none.pem"), {dir.file("certs")}));
        ASSERT_TRUE(context.has_value()) << context.error().text;
        // The budget asks the chore before each file: the stop comes before file readFirst + 1.
        pc::StopRequest stop;
        StopOnRun stopping(stop, readFirst + 1);
        pc::Waiter cut(&stop);
        cut.add(stopping);
        {
            pc::TrustSearch search(Deadline::none(), cut);
            EXPECT_EQ(certificatesFor(**context, ca.certFile()), 0) << readFirst;
            ASSERT_TRUE(search.cut().has_value()) << readFirst;
            EXPECT_TRUE(search.cut()->is(ErrorKind::stopped)) << search.cut()->text;
        }
        EXPECT_EQ(stopping.runs, readFirst + 1);

        pc::StopRequest never;
        StopOnRun counting(never, 0);  // never stops: counts the files the search reads
        pc::Waiter uncut(&never);
        uncut.add(counting);
        {
            pc::TrustSearch search(Deadline::none(), uncut);
            EXPECT_EQ(certificatesFor(**context, ca.certFile()), 1) << readFirst;
            EXPECT_FALSE(search.cut().has_value()) << readFirst;
        }
        EXPECT_EQ(counting.runs, files - readFirst) << readFirst;
    }
}

// A file up to the limit is read whole; one past it is named and not read, whether it is the
// bundle, a file of a directory or one that a hashed link vouches for.
TEST(TrustStore, FilesOverTheSizeLimitAreNamedAndNotRead) {
    TempDir dir;
    TestCA ca(dir.path());
    std::string bundle = dir.file("bundle.pem");
    // The authority first, then a hole up to the limit.
    writeSparse(bundle, pc::trustFileSizeLimit, readFile(ca.certFile()));
    std::filesystem::create_directories(dir.file("certs"));
    writeSparse(dir.file("certs/one-over.pem"), pc::trustFileSizeLimit + 1, readFile(ca.certFile()));
    writeSparse(dir.file("certs/huge.pem"), 2 * GiB);
    // A file outside the directory swapped for a huge one, under the authority's hashed name.
    writeSparse(dir.file("swapped.pem"), 16 * GiB);
    std::string hashed = dir.file("certs/" + hashedName(ca.certFile()));
    std::filesystem::create_symlink(dir.file("swapped.pem"), hashed);
    std::string bigBundle = dir.file("big-bundle.pem");
    writeSparse(bigBundle, 2 * GiB);

    struct Case {
        std::string bundle;
        std::string directory;
        std::vector<std::string> over;  // "PATH (SOURCE)" of every entry over the limit
        int found;                      // certificates of the authority a chain finds
    };
    const Case cases[] = {
        {bundle, dir.file("certs"),
         {pc::quote(dir.file("certs/one-over.pem")) + " (SSL_CERT_DIR)",
          pc::quote(dir.file("certs/huge.pem")) + " (SSL_CERT_DIR)", pc::quote(hashed) + " (SSL_CERT_DIR)"},
         1},
        {bigBundle, dir.file("none"), {pc::quote(bigBundle) + " (SSL_CERT_FILE)"}, 0},
    };
    for (const Case& c : cases) {
        auto context = build(sources(c.bundle, {c.directory}));
        ASSERT_TRUE(context.has_value()) << context.error().text;
        // Held undecoded until a chain asks.
        EXPECT_EQ(certificatesDecoded(**context), 0) << c.bundle;
        // Only the bundle at the limit holds the authority: the lookup finds nothing more.
        EXPECT_EQ(certificatesFor(**context, ca.certFile()), c.found) << c.bundle;
        std::string skipped = (*context)->skippedEntries();
        for (const std::string& entry : c.over)
            EXPECT_NE(skipped.find(entry + ": larger than the 16 MiB limit of a trust file"), std::string::npos)
                << entry << " in " << skipped;
    }
}

// A build cut short fails with the reason and keeps nothing: the stop and the deadline are
// looked at before each file and each entry of a directory, and the chores run meanwhile.
TEST(TrustStore, BuildCutShortByTheDeadlineOrTheStopFails) {
    TempDir dir;
    TestCA ca(dir.path());
    std::filesystem::create_directories(dir.file("certs"));
    for (int i = 0; i < 20; ++i)
        std::filesystem::copy_file(ca.certFile(), dir.file("certs/copy" + std::to_string(i) + ".pem"));
    const pc::TrustSources from = sources(ca.certFile(), {dir.file("certs")});
    const std::string late = "tls: the open's time limit passed while reading the trust store, before ";

    auto passed = build(from, Deadline::after(-1s));
    ASSERT_FALSE(passed.has_value());
    EXPECT_TRUE(passed.error().is(ErrorKind::timeout)) << passed.error().text;
    EXPECT_EQ(passed.error().text, late + pc::quote(ca.certFile()) + " (SSL_CERT_FILE); let SSL_CERT_FILE and "
                                                                "SSL_CERT_DIR name only certificate files");

    pc::StopRequest stopped;
    stopped.request();
    auto stoppedBefore = pc::buildClientContext(from, Deadline::none(), pc::Waiter(&stopped));
    ASSERT_FALSE(stoppedBefore.has_value());
    EXPECT_TRUE(stoppedBefore.error().is(ErrorKind::stopped)) << stoppedBefore.error().text;
    EXPECT_EQ(stoppedBefore.error().text, pc::stoppedByRequest().text);

    // The stop comes from a chore in the middle of the directory: the build ends at the next look.
    for (int stopAt : {2, 10}) {
        pc::StopRequest stop;
        StopOnRun chore(stop, stopAt);
        pc::Waiter waiter(&stop);
        waiter.add(chore);
        auto cut = pc::buildClientContext(from, Deadline::none(), waiter);
        ASSERT_FALSE(cut.has_value()) << stopAt;
        EXPECT_TRUE(cut.error().is(ErrorKind::stopped)) << cut.error().text;
        EXPECT_EQ(chore.runs, stopAt);
    }
}

// The process's context: an open cut short leaves it unbuilt, and the next open builds it.
TEST(TrustStore, SharedContextBuiltByTheFirstOpenThatCompletes) {
    TempDir dir;
    TestCA ca(dir.path());
    TrustVariables trust(ca.certFile().c_str(), dir.file("none").c_str());
    auto cut = pc::sharedClientContext(Deadline::after(-1s), pc::Waiter::plain());
    ASSERT_FALSE(cut.has_value());
    EXPECT_TRUE(cut.error().is(ErrorKind::timeout)) << cut.error().text;
    auto built = pc::sharedClientContext(Deadline::none(), pc::Waiter::plain());
    ASSERT_TRUE(built.has_value()) << built.error().text;
    EXPECT_EQ(certificatesFor(**built, ca.certFile()), 1);
    auto again = pc::sharedClientContext(Deadline::after(-1s), pc::Waiter::plain());
    ASSERT_TRUE(again.has_value()) << again.error().text;
    EXPECT_EQ(*again, *built);
}

// A handshake's lookup of a directory's hashed files watches the open's deadline and the stop;
// a file it did not get to is read by the next chain that asks.
TEST(TrustStore, SearchCutShortByTheDeadlineOrTheStopFails) {
    TempDir dir;
    TestCA ca(dir.path());
    auto server = ca.issue("server");
    std::filesystem::create_directories(dir.file("linked"));
    std::filesystem::copy_file(ca.certFile(), dir.file("linked/authority.pem"));
    std::filesystem::create_symlink("authority.pem", dir.file("linked/" + hashedName(ca.certFile())));
    auto context = build(sources(dir.file("none.pem"), {dir.file("linked")}), Deadline::none());
    ASSERT_TRUE(context.has_value()) << context.error().text;
    ASSERT_EQ(certificatesDecoded(**context), 0);
    {
        pc::TrustSearch search(Deadline::after(-1s), pc::Waiter::plain());
        EXPECT_EQ(certificatesFor(**context, ca.certFile()), 0);
        ASSERT_TRUE(search.cut().has_value());
        EXPECT_TRUE(search.cut()->is(ErrorKind::timeout)) << search.cut()->text;
        // The file has two names, the link's and its own: either may be the one shown.
        EXPECT_TRUE(search.cut()->text.starts_with(
            "tls: the open's time limit passed while reading the trust store, before \"" + dir.file("linked/")))
            << search.cut()->text;
        EXPECT_TRUE(search.cut()->text.ends_with(
            " (SSL_CERT_DIR); let SSL_CERT_FILE and SSL_CERT_DIR name only certificate files"))
            << search.cut()->text;
    }

    // Through a handshake: the stop cuts the lookup, the next handshake finds the authority.
    TLSServer tlsServer(server);
    pc::StopRequest stop;
    StopOnRun chore(stop, 1);
    pc::Waiter stopping(&stop);
    stopping.add(chore);
    auto first = tlsServer.open(**context, stopping);
    ASSERT_FALSE(first.has_value());
    EXPECT_TRUE(first.error().is(ErrorKind::stopped)) << first.error().text;
    EXPECT_EQ(certificatesDecoded(**context), 0);
    EXPECT_EQ(tlsServer.handshake(**context), "OK");
    EXPECT_EQ(certificatesDecoded(**context), 1);
}

// However many entries are passed over, a few are named and the rest counted; a name is quoted,
// so that none of its bytes can end or colour the line that shows it.
TEST(TrustStore, SkippedEntriesAreFewAndQuoted) {
    TempDir dir;
    const std::vector<std::string> odd = {"line\nfeed", "\x1b[31mred", "bell\a", "tab\tand \"quote\""};
    std::filesystem::create_directories(dir.file("odd"));
    for (const std::string& name : odd) ASSERT_EQ(mkfifo(dir.file("odd/" + name).c_str(), 0600), 0);
    std::filesystem::create_directories(dir.file("many"));
    for (int i = 0; i < 500; ++i) ASSERT_EQ(mkfifo(dir.file("many/" + std::to_string(i)).c_str(), 0600), 0);
    const std::string fifo = " (SSL_CERT_DIR): not a regular file but a FIFO";

    {
        auto context = build(sources(dir.file("none.pem"), {dir.file("many")}));
        ASSERT_TRUE(context.has_value()) << context.error().text;
        std::string skipped = (*context)->skippedEntries();
        EXPECT_TRUE(skipped.ends_with("; and 497 more")) << skipped;
        size_t named = 0;
        for (size_t at = skipped.find(fifo); at != std::string::npos; at = skipped.find(fifo, at + 1)) ++named;
        EXPECT_EQ(named, 3u) << skipped;
    }
    {
        auto context = build(sources(dir.file("none.pem"), {dir.file("odd")}));
        ASSERT_TRUE(context.has_value()) << context.error().text;
        std::string skipped = (*context)->skippedEntries();
        EXPECT_EQ(skipped.find_first_of("\n\x1b\a\t"), std::string::npos) << pc::quote(skipped);
        int named = 0;
        for (const std::string& name : odd) named += skipped.find(pc::quote(dir.file("odd/" + name)) + fifo) != std::string::npos;
        EXPECT_EQ(named, 3) << pc::quote(skipped);
        EXPECT_TRUE(skipped.ends_with("; and 1 more")) << pc::quote(skipped);
    }
}

}  // namespace
