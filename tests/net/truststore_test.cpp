// The trust store: read without blocking, regular files only, whatever the entries are.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

#include "net/truststore.hpp"
#include "support/process.hpp"
#include "support/tlsfixture.hpp"

namespace {

using namespace std::chrono_literals;
using pctest::ChildProcess;
using pctest::NginxServer;
using pctest::TempDir;
using pctest::TestCA;

// Once a FIFO's open has blocked, a writer's open is what releases it.
void releaseFIFO(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
}

// The store is read once per process, so one test reads it, from a bundle and a directory that
// hold FIFOs, a socket-like stranger (a directory) and one good certificate.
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
    setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    setenv("SSL_CERT_DIR", (dir.file("certs") + ":" + dir.file("missing")).c_str(), 1);

    auto reading = std::async(std::launch::async,
                              [] { return pc::sharedClientContext(pc::Deadline::none(), pc::Waiter::plain()); });
    if (reading.wait_for(10s) != std::future_status::ready) {
        releaseFIFO(bundle);
        releaseFIFO(inDir);
        FAIL() << "reading the trust store blocked";
    }
    auto ctx = reading.get();
    ASSERT_TRUE(ctx.has_value()) << ctx.error().text;
    // The one certificate is there for a chain that asks for its subject.
    X509_STORE* store = SSL_CTX_get_cert_store((*ctx)->get());
    FILE* caFile = std::fopen(ca.certFile().c_str(), "r");
    ASSERT_NE(caFile, nullptr);
    X509* caCert = PEM_read_X509(caFile, nullptr, nullptr, nullptr);
    std::fclose(caFile);
    ASSERT_NE(caCert, nullptr);
    X509_STORE_CTX* lookup = X509_STORE_CTX_new();
    ASSERT_EQ(X509_STORE_CTX_init(lookup, store, nullptr, nullptr), 1);
    STACK_OF(X509)* found = X509_STORE_CTX_get1_certs(lookup, X509_get_subject_name(caCert));
    EXPECT_EQ(found ? sk_X509_num(found) : 0, 1);
    sk_X509_pop_free(found, X509_free);
    X509_STORE_CTX_free(lookup);
    X509_free(caCert);
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 1);

    std::string skipped = (*ctx)->skippedEntries();
    EXPECT_NE(skipped.find(bundle + " (SSL_CERT_FILE): not a regular file but a FIFO"), std::string::npos)
        << skipped;
    EXPECT_NE(skipped.find(inDir + " (SSL_CERT_DIR): not a regular file but a FIFO"), std::string::npos)
        << skipped;
    // Subdirectories are not searched, and a missing directory is nothing to report.
    EXPECT_EQ(skipped.find("sub"), std::string::npos) << skipped;
    EXPECT_EQ(skipped.find("missing"), std::string::npos) << skipped;
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
}

// Through the process: a FIFO as the bundle neither holds off the handshake nor the stop, and
// the refusal that follows names the entry that was passed over.
TEST(TrustStore, FIFOBundleDoesNotHoldTheClient) {
    TempDir dir;
    std::string bundle = dir.file("bundle.fifo");
    ASSERT_EQ(mkfifo(bundle.c_str(), 0600), 0);
    std::filesystem::create_directories(dir.file("empty"));
    TestCA ca(dir.path());
    NginxServer nginx({.directory = dir.file("nginx"), .certificate = ca.issue("server")});
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    ChildProcess child({.argv = {PRINTER_CLIENT_BIN, "-server",
                                 "wss://127.0.0.1:" + std::to_string(nginx.port()) + "/ws", "-name", "trust"},
                        .setEnv = {"SSL_CERT_FILE=" + bundle, "SSL_CERT_DIR=" + dir.file("empty")},
                        .unsetEnv = {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}});
    std::string expected = "[trust] disconnected: tls: certificate verify failed: the certificate is "
                           "signed by an authority the trust store does not hold";
    bool disconnected = child.waitForOutput(expected, 10s);
    if (!disconnected) releaseFIFO(bundle);
    EXPECT_TRUE(disconnected) << child.output();
    EXPECT_TRUE(child.waitForOutput("(skipped: " + bundle + " (SSL_CERT_FILE): not a regular file but a FIFO)\n", 1s))
        << child.output();
    child.signal(SIGTERM);
    auto status = child.wait(5s);
    ASSERT_TRUE(status) << "still running after SIGTERM";
    EXPECT_EQ(*status, 0);
}

}  // namespace
