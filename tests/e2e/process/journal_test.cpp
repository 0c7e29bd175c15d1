// Under systemd the log may be the journal's stream, which JOURNAL_STREAM names by device and
// inode: each entry then begins with the priority journald reads and strips ("<4>" for a fault,
// "<6>" for the run's course), so that the journal tells a lost link from an order. Anywhere
// else the log is byte for byte as it always was.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "base/filedescriptor.hpp"
#include "support/process.hpp"
#include "support/scriptedserver.hpp"
#include "support/socketio.hpp"
#include "support/wsbytes.hpp"

namespace {

using namespace std::chrono_literals;

std::string identityOf(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return "none";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(JournalPriorities, OnlyWhereTheLogIsTheJournalsStream) {
    // An order, then the server goes: connected, the message, disconnected; then the stop.
    pctest::ScriptedServer server([](int& fd) {
        std::string request = pctest::readHTTPHead(fd);
        pctest::writeAll(fd, pctest::upgradeAnswer(request) + pctest::serverFrame(0x81, "order 1"));
    });
    pc::FileDescriptor devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "standard error is the named stream" : "another file is named");
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        pc::FileDescriptor readEnd(fds[0]), writeEnd(fds[1]);
        const std::string journalStream = identityOf(named ? writeEnd.get() : devNull.get());
        pctest::ChildProcess client({.argv = {PRINTER_CLIENT_BIN, "-server", server.wsURL(), "-name", "j"},
                                     .setEnv = {"JOURNAL_STREAM=" + journalStream},
                                     .unsetEnv = {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"},
                                     .stderrFD = writeEnd.get()});
        writeEnd.reset();
        std::string text;
        ASSERT_TRUE(pctest::readUntil(readEnd.get(), text, "disconnected: ", 20s)) << text;
        client.signal(SIGTERM);
        ASSERT_TRUE(pctest::readUntil(readEnd.get(), text, "[j] exiting\n", 20s)) << text;
        EXPECT_EQ(client.wait(10s), std::optional<int>(0));

        const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
        const std::string info = named ? "<6>" : "", warning = named ? "<4>" : "";
        const std::vector<std::string> expected = {
            info + stamp + R"(\[j\] connected to ws://127\.0\.0\.1:\d+/ws\?\S+)",
            info + stamp + R"(\[j\] message: order 1)",
            warning + stamp + R"(\[j\] disconnected: websocket: close 1006 \(abnormal closure\): unexpected EOF)",
            info + stamp + R"(\[j\] exiting)",
        };
        std::vector<std::string> lines;
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(text.substr(at, end - at));
        ASSERT_EQ(lines.size(), expected.size()) << text;
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i];
    }
}

}  // namespace
