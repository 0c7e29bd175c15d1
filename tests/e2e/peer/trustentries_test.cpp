// The client with strange entries in its trust store, against nginx: neither a FIFO nor a huge
// file holds it, and the refusal that follows names them on one line of the log.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/quote.hpp"
#include "support/process.hpp"
#include "support/tlsfixture.hpp"

namespace {

using namespace std::chrono_literals;
using pctest::ChildProcess;
using pctest::NginxServer;
using pctest::TempDir;
using pctest::TestCA;

constexpr off_t GiB = 1024 * 1024 * 1024;

// A file of `size` bytes, all of it a hole.
void writeSparse(const std::string& path, off_t size) {
    std::ofstream(path, std::ios::binary).flush();
    ASSERT_EQ(truncate(path.c_str(), size), 0) << path;
}

// Once a FIFO's open has blocked, a writer's open is what releases it.
void releaseFIFO(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
}

// Through the process: neither a FIFO as the bundle nor a huge file in a directory holds off the
// handshake or the stop, and the refusal that follows names the entries that were passed over
// on its one line, however many and whatever their names.
TEST(TrustStore, StrangeEntriesDoNotHoldTheClient) {
    TempDir dir;
    std::string fifo = dir.file("bundle.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directories(dir.file("empty"));
    std::filesystem::create_directories(dir.file("big"));
    writeSparse(dir.file("big/huge.pem"), 2 * GiB);
    writeSparse(dir.file("empty.pem"), 0);
    std::filesystem::create_directories(dir.file("many"));
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(mkfifo(dir.file("many/line\nfeed\x1b[31m" + std::to_string(i)).c_str(), 0600), 0);
    TestCA ca(dir.path());
    NginxServer nginx({.directory = dir.file("nginx"), .certificate = ca.issue("server")});
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    struct Case {
        std::string bundle, directory;
        std::string skipped;  // how the list of skipped entries ends, the line's end with it
    };
    const Case cases[] = {
        {fifo, dir.file("empty"), "(skipped: " + pc::quote(fifo) + " (SSL_CERT_FILE): not a regular file but a FIFO)\n"},
        {dir.file("empty.pem"), dir.file("big"),
         "(skipped: " + pc::quote(dir.file("big/huge.pem")) +
             " (SSL_CERT_DIR): larger than the 16 MiB limit of a trust file)\n"},
        {dir.file("empty.pem"), dir.file("many"), " (SSL_CERT_DIR): not a regular file but a FIFO; and 297 more)\n"},
    };
    for (const Case& c : cases) {
        ChildProcess child({.argv = {PRINTER_CLIENT_BIN, "-server",
                                     "wss://127.0.0.1:" + std::to_string(nginx.port()) + "/ws", "-name", "trust"},
                            .setEnv = {"SSL_CERT_FILE=" + c.bundle, "SSL_CERT_DIR=" + c.directory},
                            .unsetEnv = {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}});
        std::string expected = "[trust] disconnected: tls: certificate verify failed: the certificate is "
                               "signed by an authority the trust store does not hold";
        bool disconnected = child.waitForOutput(expected, 10s);
        if (!disconnected) releaseFIFO(fifo);
        EXPECT_TRUE(disconnected) << child.output();
        EXPECT_TRUE(child.waitForOutput(c.skipped, 1s)) << child.output();
        child.signal(SIGTERM);
        auto status = child.wait(5s);
        ASSERT_TRUE(status) << "still running after SIGTERM";
        EXPECT_EQ(*status, 0);
        // Every line is an entry of its own, and short.
        std::string log = child.output();
        for (size_t at = 0, end; at < log.size(); at = end + 1) {
            end = log.find('\n', at);
            if (end == std::string::npos) end = log.size();
            std::string line = log.substr(at, end - at);
            EXPECT_NE(line.find(" [trust] "), std::string::npos) << pc::quote(line);
            EXPECT_LT(line.size(), 1024u) << pc::quote(line);
        }
    }
}

}  // namespace
