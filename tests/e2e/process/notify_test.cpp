// Notifications to the service manager whose socket cannot be used: each reason in a clear
// text, a refused permission among them, which needs the start made as another user in a child.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/servicemanager.hpp"
#include "support/notifyreceiver.hpp"
#include "support/rerun.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pctest;

pc::ServiceManagerEnvironment environment(std::string notifySocket,
                                          std::chrono::microseconds watchdog = {}) {
    return {.notifySocket = std::move(notifySocket), .watchdog = watchdog};
}

// The text a notifier's start for the socket `name` fails with, or "(started)".
std::string startError(const std::string& name) {
    auto notifier = pc::ServiceManagerNotifier::start(environment(name), nullptr);
    return notifier ? "(started)" : notifier.error().text;
}

// A start made as the unprivileged user "nobody" (root reads and writes everything, so a
// permission is only refused to someone else): the test runs again in a child (role "nobody"),
// which becomes nobody and reports startError(name).
std::string startErrorAsNobody(const std::string& name) {
    auto outcome = rerunInChild({.role = "nobody", .setEnv = {"PC_TEST_NOTIFY_SOCKET=" + name}, .timeout = 30s});
    auto report = outcome.report();
    if (outcome.status != 0 || !report) return "child failed: " + outcome.output;
    return *report;
}

// The child's part of startErrorAsNobody().
void startAsNobody() {
    bool nobody = getuid() != 0 || (setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0);
    reportToParent(nobody ? startError(std::getenv("PC_TEST_NOTIFY_SOCKET")) : "cannot become nobody");
}

TEST(ServiceManagerNotifier, AnUnusableSocketFailsTheStartWithAClearText) {
    if (childRole() == "nobody") {
        startAsNobody();
        return;
    }
    TempDir scratch;
    const std::filesystem::path dir = scratch.path();
    auto expectError = [&](const std::string& name, const std::string& why) {
        SCOPED_TRACE(name);
        std::string text = startError(name);
        EXPECT_EQ(text, "NOTIFY_SOCKET \"" + name + "\": " + why);
    };

    expectError((dir / "none").string(), "no such file or directory");
    expectError(NotifyReceiver::abstractName(), "connection refused");  // nobody bound it
    {
        // A socket that is gone: its file stays, nobody reads it.
        NotifyReceiver manager((dir / "gone").string());
        manager.close();
        expectError(manager.name(), "connection refused");
    }
    std::ofstream((dir / "file").string()) << "not a socket";
    expectError((dir / "file").string(), "not a socket");
    expectError(dir.string(), "not a socket");
    NotifyReceiver stream((dir / "stream").string(), SOCK_STREAM);
    expectError(stream.name(), "not a datagram socket");
    const std::string tooLong = dir.string() + "/" + std::string(120, 'n');
    expectError(tooLong, "name too long (" + std::to_string(tooLong.size()) + " bytes, at most 107)");

    // Permission denied: the manager's socket in a directory only its owner may enter.
    std::filesystem::create_directory(dir / "private");
    ::chmod((dir / "private").c_str(), 0700);
    ::chmod(dir.c_str(), 0755);
    NotifyReceiver guarded((dir / "private" / "notify").string());
    EXPECT_EQ(startErrorAsNobody(guarded.name()),
              "NOTIFY_SOCKET \"" + guarded.name() + "\": permission denied");
    EXPECT_EQ(guarded.drain(), std::vector<std::string>{});
}

}  // namespace
