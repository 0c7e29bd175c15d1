// A log that takes part of an entry and then refuses the rest (a file at its size limit, a full
// file system): the entry is cut, and whatever comes next starts on a line of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "app/log.hpp"
#include "base/filedescriptor.hpp"
#include "support/capturedlog.hpp"
#include "support/event.hpp"
#include "support/process.hpp"
#include "support/rerun.hpp"
#include "support/scriptedserver.hpp"
#include "support/socketio.hpp"
#include "support/tempdir.hpp"
#include "support/wsbytes.hpp"

namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every digit as 0: the stamps of two runs compare equal, wherever a cut falls in them.
std::string digitsZeroed(std::string text) {
    std::ranges::replace_if(text, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }, '0');
    return text;
}

// `text` with every run of more than 8 equal bytes shown as 8 of them and its length: a failure
// shows where a large entry ends without printing it.
std::string abridged(std::string_view text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find_first_not_of(text[at], at);
        if (end == std::string_view::npos) end = text.size();
        if (text[at] == '\n')
            out += std::string(end - at, '\n');
        else if (end - at > 8)
            out += std::string(8, text[at]) + "...(" + std::to_string(end - at) + ")";
        else
            out += text.substr(at, end - at);
        at = end;
    }
    return out;
}

void setFileSizeLimit(rlim_t bytes) {
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
}

// The child's part of the sweep: for every N, a log file that takes N bytes (the write past
// its size limit then fails with EFBIG), two entries logged, the limit lifted, a third one.
// Reports "OK", or how many N left a file that is not as it should be, and the first one.
std::string sweepCuts() {
    // Past the limit the kernel would otherwise end the process.
    signal(SIGXFSZ, SIG_IGN);
    pctest::TempDir dir;
    // The first entry is long enough to go out gathered, the second one flat.
    const std::string longEntry = "[c] message: " + std::string(4200, 'f');
    const std::string shortEntry = "[c] message: second";
    const std::string stamp = digitsZeroed("2026/12/14 09:30:01 ");
    const std::string both = stamp + longEntry + "\n" + stamp + shortEntry + "\n";
    const size_t firstEnd = pctest::stampSize + longEntry.size() + 1;
    // One logger for every cut, the file emptied in between: what a cut leaves behind must not
    // reach the next run either.
    const std::string path = dir.file("log");
    pc::FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return "cannot open " + path;
    pc::Logger logger(fd.get(), pc::Waiter::plain());
    size_t wrong = 0;
    std::string firstWrong;
    for (size_t n = 0; n <= both.size(); ++n) {
        if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0) return "cannot empty " + path;
        setFileSizeLimit(n);
        logger.log(pc::Priority::info, {longEntry});
        logger.log(pc::Priority::info, {shortEntry});
        setFileSizeLimit(RLIM_INFINITY);
        logger.log(pc::Priority::info, {"[c] after"});
        // A cut inside an entry leaves its line open: a line feed closes it first.
        const bool cut = n != 0 && n != firstEnd && n != both.size();
        const std::string expected = both.substr(0, n) + (cut ? "\n" : "") + stamp + "[c] after\n";
        const std::string text = digitsZeroed(readFile(path));
        if (text != expected && wrong++ == 0)
            firstWrong = "at " + std::to_string(n) + ": " + testing::PrintToString(abridged(text));
    }
    if (wrong == 0) return "OK";
    return std::to_string(wrong) + " of " + std::to_string(both.size() + 1) + " cuts wrong; the first " + firstWrong;
}

TEST(LogCut, EntryCutAtAnyByteLeavesTheNextOnALineOfItsOwn) {
    if (pctest::childRole() == "sweep") {
        pctest::reportToParent(sweepCuts());
        return;
    }
    auto outcome = pctest::rerunInChild({.role = "sweep", .timeout = 120s});
    EXPECT_EQ(outcome.report(), std::optional<std::string>("OK")) << outcome.output;
}

// The child's part of the full file system: a tmpfs of 64 KiB, mounted in the child's own
// mount namespace, with 10,000 bytes left; the client's standard error a file on it.
void logOnAFullFileSystem() {
    pctest::TempDir dir;
    const std::string mountPoint = dir.file("fs");
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
    ASSERT_EQ(::mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k"), 0)
        << "mount: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mountPoint};
    const std::string filler = mountPoint + "/filler";
    std::ofstream(filler) << std::string(64 * 1024 - 10000, 'x');
    const std::string logPath = mountPoint + "/log";
    pc::FileDescriptor log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(log);

    const std::string big = "big:" + std::string(30000, 'y');
    pctest::Event bigLogged, roomAgain, afterLogged;
    pctest::ScriptedServer server([&](int& fd) {
        std::string head = pctest::readHTTPHead(fd);
        pctest::writeAll(fd, pctest::upgradeAnswer(head));
        pctest::writeAll(fd, pctest::serverFrame(0x81, big));
        // The client reads the ping only once it is done with the message's entry.
        pctest::writeAll(fd, pctest::serverFrame(0x89, "logged?"));
        if (pctest::readClientFrame(fd, 10s)) bigLogged.set();
        if (!roomAgain.wait(10s)) return;
        pctest::writeAll(fd, pctest::serverFrame(0x81, "after"));
        pctest::writeAll(fd, pctest::serverFrame(0x89, "logged?"));
        if (pctest::readClientFrame(fd, 10s)) afterLogged.set();
        pctest::readUntilClosed(fd, 10s);
    });
    pctest::ChildProcess client({.argv = {PRINTER_CLIENT_BIN, "-server", server.wsURL(), "-name", "g"},
                                 .stderrFD = log.get()});
    ASSERT_TRUE(bigLogged.wait(10s));
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    roomAgain.set();
    ASSERT_TRUE(afterLogged.wait(10s));
    client.signal(SIGTERM);
    EXPECT_EQ(client.wait(10s), std::optional<int>(0));

    const std::string text = readFile(logPath);
    EXPECT_EQ(text.find(big), std::string::npos) << "the file system had room for the whole entry";
    auto lines = pctest::logLines(text);
    ASSERT_EQ(lines.size(), 4u) << abridged(text);
    EXPECT_TRUE(lines[0].starts_with("[g] connected to ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("[g] message: big:yyy")) << lines[1].substr(0, 40);
    EXPECT_EQ(lines[2], "[g] message: after");
    EXPECT_EQ(lines[3], "[g] exiting");
}

TEST(LogCut, FullFileSystemLeavesTheNextEntryOnALineOfItsOwn) {
    if (pctest::childRole() == "tmpfs") {
        logOnAFullFileSystem();
        return;
    }
    if (geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "a tmpfs of the test's own needs root and unshare for a mount namespace";
    auto outcome = pctest::rerunInChild(
        {.role = "tmpfs", .launcher = {"/usr/bin/unshare", "--mount", "--propagation", "private"}, .timeout = 60s});
    EXPECT_TRUE(outcome.passed()) << outcome.output;
}

}  // namespace
