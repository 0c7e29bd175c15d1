// The command line through the real binary: standard error bytes and exit status, and the
// credentials scrubbed from the argument vector.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/process.hpp"
#include "support/scriptedserver.hpp"

namespace {

using namespace pctest;

const std::string usage =
    "Usage of " PRINTER_CLIENT_BIN ":\n"
    "  -api-key string\n"
    "    \tbranch api key\n"
    "  -branch string\n"
    "    \tbranch id (default \"101\")\n"
    "  -name string\n"
    "    \tclient display name (default \"client\")\n"
    "  -printer string\n"
    "    \tprinter id (default \"kitchen\")\n"
    "  -restaurant string\n"
    "    \trestaurant id (default \"1\")\n"
    "  -server string\n"
    "    \twebsocket server URL (default \"ws://127.0.0.1:8085/ws\")\n"
    "  -token string\n"
    "    \tws token\n";

// One run of the binary: the arguments after argv[0], the exit status wanted, and the error line
// that must precede the usage text (empty for a help request).
struct ExitCase {
    std::vector<std::string> args;
    int status;
    std::string errorLine;  // before the usage text
};

// Any spelling of help, even with a value or followed by an unknown flag, exits 0 with usage
// alone. A bad or unknown flag reached before -h exits 2 instead. An unknown flag is named with
// one dash, as "--x=1" gives "-x".
TEST(CommandLine, HelpAndErrorsEndTheProcessWithUsage) {
    const std::vector<ExitCase> cases = {
        {{"-h"}, 0, ""},
        {{"--h"}, 0, ""},
        {{"-help"}, 0, ""},
        {{"--help"}, 0, ""},
        {{"-help=yes"}, 0, ""},
        {{"-name", "x", "--help=1", "-bogus"}, 0, ""},
        {{"---name"}, 2, "bad flag syntax: ---name\n"},
        {{"-=x"}, 2, "bad flag syntax: -=x\n"},
        {{"--=x"}, 2, "bad flag syntax: --=x\n"},
        {{"-Name", "x"}, 2, "flag provided but not defined: -Name\n"},
        {{"--x=1"}, 2, "flag provided but not defined: -x\n"},
        {{"-name"}, 2, "flag needs an argument: -name\n"},
        {{"-token", "t", "-server"}, 2, "flag needs an argument: -server\n"},
        {{"-name", "a", "-nope=1", "-h"}, 2, "flag provided but not defined: -nope\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {PRINTER_CLIENT_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Each case ends during argument parsing, so no server is needed. The whole output must
        // equal the error line followed by usage, byte for byte.
        ChildProcess child({.argv = argv});
        auto status = child.wait(10s);
        // The printed argument list labels every failure with its case.
        std::string shown = testing::PrintToString(c.args);
        ASSERT_TRUE(status) << shown;
        EXPECT_EQ(*status, c.status) << shown;
        EXPECT_EQ(child.output(), c.errorLine + usage) << shown;
    }
}

// Reads /proc/PID/cmdline whole and in binary, so the NUL byte that ends each argument is kept, as
// the expected string below builds it.
std::string cmdline(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Credentials given in any spelling vanish from /proc/PID/cmdline while the client runs.
// Native only: /proc/PID/cmdline of an emulated program shows the emulator's own copy of the
// arguments, which the emulated client cannot reach.
TEST(CommandLine, SecretsAreScrubbedFromTheArgumentVectorNativeOnly) {
    int port = freeLoopbackPort();  // nothing listens: the client keeps retrying
    std::string server = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
    ChildProcess child({.argv = {PRINTER_CLIENT_BIN, "-server", server + "?zone=1&token=url-tok",
                                 "--server=ws://u:pass-five@h/?branch_api_key=url-key",
                                 "-server", "ws://u:six/pw-six@h/ws", "-server",
                                 server, "-token", "tok-one",
                                 "--token=tok-two", "-api-key=key-three", "--api-key",
                                 "key-four", "-name", "dev"}});
    // The first "disconnected" line shows the client is past startup and still running, so its
    // argument vector can be read.
    ASSERT_TRUE(child.waitForOutput("disconnected", 10s));
    std::string args = cmdline(child.pid());
    for (const char* secret :
         {"tok-one", "tok-two", "key-three", "key-four", "url-tok", "pass-five", "url-key", "six"})
        EXPECT_EQ(args.find(secret), std::string::npos) << secret;
    std::string expected = std::string(PRINTER_CLIENT_BIN) + '\0' + "-server" + '\0' + server +
                           "?zone=1&token=xxxxxxx" + '\0' +
                           "--server=ws://u:xxxxxxxxx@h/?branch_api_key=xxxxxxx" + '\0' +
                           "-server" + '\0' + "ws://u:xxxxxxxxxx@h/ws" + '\0' +
                           "-server" + '\0' + server +
                           '\0' + "-token" + '\0' + "xxxxxxx" + '\0' + "--token=xxxxxxx" + '\0' +
                           "-api-key=xxxxxxxxx" + '\0' + "--api-key" + '\0' + "xxxxxxxx" + '\0' +
                           "-name" + '\0' + "dev" + '\0';
    EXPECT_EQ(args, expected);
    // The flag-given secrets must not reach the client's log either.
    for (const char* secret : {"tok-one", "tok-two", "key-three", "key-four"})
        EXPECT_EQ(child.output().find(secret), std::string::npos) << secret;
}

}  // namespace
