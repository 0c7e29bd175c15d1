// The TCP connector with several addresses for one name, which race and wait out head starts
// and shares of the time: real time of seconds. The names come from a hosts file read by
// nss_wrapper in a child.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "net/tcp.hpp"
#include "support/rerun.hpp"
#include "support/scriptedserver.hpp"
#include "support/tlsfixture.hpp"

namespace {

using namespace std::chrono_literals;
using pc::Deadline;
using pctest::ScriptedServer;

std::string portText(int port) { return std::to_string(port); }

// Names that resolve to chosen loopback addresses come from a hosts file read by nss_wrapper,
// which only takes effect in a fresh process: the test runs again in a child (role "dial")
// with nss_wrapper preloaded, which dials PC_TEST_DIAL_HOST:PC_TEST_DIAL_PORT and reports
// what came of it.
constexpr const char* nssWrapper = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so";

// The child's part: the dial the parent asked for, reported as "OK ADDRESS" or the error's text.
void dialAsAsked() {
    auto t = pc::dialTCP({std::getenv("PC_TEST_DIAL_HOST"), std::getenv("PC_TEST_DIAL_PORT")},
                         Deadline::after(std::chrono::milliseconds(std::atoi(std::getenv("PC_TEST_DIAL_DEADLINE_MS")))), pc::Waiter::plain());
    pctest::reportToParent(t ? "OK " + t->transport->addresses().substr(t->transport->addresses().find("->") + 2)
                             : t.error().text);
}

std::string dialInChild(const std::string& hostsFile, const std::string& host, int port, int deadlineMs) {
    auto outcome = pctest::rerunInChild({
        .role = "dial",
        .setEnv = {"PC_TEST_DIAL_HOST=" + host, "PC_TEST_DIAL_PORT=" + portText(port),
                   "PC_TEST_DIAL_DEADLINE_MS=" + std::to_string(deadlineMs),
                   std::string("LD_PRELOAD=") + nssWrapper, "NSS_WRAPPER_HOSTS=" + hostsFile,
                   "ASAN_OPTIONS=verify_asan_link_order=0"},
        .timeout = 30s,
    });
    auto report = outcome.report();
    if (outcome.status != 0 || !report) return "child failed: " + outcome.output;
    return *report;
}

// Several addresses for one name: the other family races after a head start, addresses of
// one family go one after another, and the first error is the one reported.
// Native only: it preloads the build machine's nss_wrapper into its child, which a target
// program cannot load.
TEST(DialTCP, SeveralAddressesForOneNameNativeOnly) {
    if (pctest::childRole() == "dial") {
        dialAsAsked();
        return;
    }
    if (access(nssWrapper, R_OK) != 0) GTEST_SKIP() << "nss_wrapper is not installed";
    pctest::TempDir dir;
    std::string hostsFile = dir.file("hosts");

    struct Case {
        const char* what;
        const char* hosts;      // hosts file; every address gets the same port
        const char* hanging;    // address whose SYNs go unanswered, or null
        const char* serving;    // address that accepts, or null
        int deadlineMs;
        std::string expected;   // with PORT for the port
    };
    const Case cases[] = {
        {"first family hangs, the other wins after its head start",
         "::1 dual.test\n127.0.0.1 dual.test\n", "::1", "127.0.0.1", 10000, "OK 127.0.0.1:PORT"},
        {"same with the families the other way round",
         "127.0.0.1 dual.test\n::1 dual.test\n", "127.0.0.1", "::1", 10000, "OK [::1]:PORT"},
        {"a hanging address gets a share of the time, then the next one is tried",
         "127.0.0.2 seq.test\n127.0.0.1 seq.test\n", "127.0.0.2", "127.0.0.1", 3000, "OK 127.0.0.1:PORT"},
        {"all refused: the first error is reported",
         "127.0.0.2 refused.test\n127.0.0.3 refused.test\n::1 refused.test\n", nullptr, nullptr, 5000,
         "dial tcp 127.0.0.2:PORT: connect: connection refused"},
    };
    for (const Case& c : cases) {
        std::ofstream(hostsFile) << c.hosts;
        std::unique_ptr<ScriptedServer> server;
        std::unique_ptr<pctest::FullBacklog> backlog;
        int port = 0;
        if (c.serving) {
            server = std::make_unique<ScriptedServer>([](int&) {}, c.serving);
            port = server->port();
        }
        if (c.hanging) {
            backlog = std::make_unique<pctest::FullBacklog>(c.hanging, port);
            if (!backlog->full) GTEST_SKIP() << "this network stack answers SYNs beyond the backlog";
            port = backlog->port;
        }
        if (port == 0) port = pctest::freeLoopbackPort();
        std::string host = std::string(c.hosts).substr(std::string(c.hosts).find(' ') + 1);
        host = host.substr(0, host.find('\n'));
        std::string expected = c.expected;
        expected.replace(expected.find("PORT"), 4, portText(port));
        EXPECT_EQ(dialInChild(hostsFile, host, port, c.deadlineMs), expected) << c.what;
    }
}

}  // namespace
