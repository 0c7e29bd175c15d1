// The command line through the real binary: standard error bytes and exit status.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/cli.hpp"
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

struct ExitCase {
    std::vector<std::string> args;
    int status;
    std::string errorLine;  // before the usage text
};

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
        ChildProcess child({.argv = argv});
        auto status = child.wait(10s);
        std::string shown = testing::PrintToString(c.args);
        ASSERT_TRUE(status) << shown;
        EXPECT_EQ(*status, c.status) << shown;
        EXPECT_EQ(child.output(), c.errorLine + usage) << shown;
    }
}

struct ParseCase {
    std::vector<const char*> args;
    pc::Settings expect;
};

pc::Settings with(auto change) {
    pc::Settings s;
    change(s);
    return s;
}

TEST(CommandLine, SettingsFromArguments) {
    const std::vector<ParseCase> cases = {
        {{}, {}},
        {{"-branch="}, with([](auto& s) { s.branchID = ""; })},
        {{"-name", "a", "-name", "b"}, with([](auto& s) { s.clientName = "b"; })},
        {{"-token", "-api-key"}, with([](auto& s) { s.token = "-api-key"; })},
        {{"-api-key=a=b"}, with([](auto& s) { s.apiKey = "a=b"; })},
        {{"run", "-name", "x"}, {}},
        {{"-name", "x", "--", "-branch", "5"}, with([](auto& s) { s.clientName = "x"; })},
        {{"-name", "x", "-", "-branch", "5"}, with([](auto& s) { s.clientName = "x"; })},
        {{"start", "-h"}, {}},
        {{"--printer", "--"}, with([](auto& s) { s.printerID = "--"; })},
        {{"--restaurant=7", "-server", "wss://push.example/ws"},
         with([](auto& s) { s.restaurantID = "7"; s.serverURL = "wss://push.example/ws"; })},
        {{"-name", " Küche 2 ", "-printer", "-bar"},
         with([](auto& s) { s.clientName = " Küche 2 "; s.printerID = "-bar"; })},
        {{"-name", "x", ""}, with([](auto& s) { s.clientName = "x"; })},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv = {"printer-client"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto got = pc::parseCommandLine(static_cast<int>(argv.size()), argv.data());
        std::string shown = testing::PrintToString(c.args);
        ASSERT_FALSE(got.exitStatus) << shown << got.output;
        const pc::Settings& s = got.settings;
        EXPECT_EQ(s.serverURL, c.expect.serverURL) << shown;
        EXPECT_EQ(s.token, c.expect.token) << shown;
        EXPECT_EQ(s.apiKey, c.expect.apiKey) << shown;
        EXPECT_EQ(s.restaurantID, c.expect.restaurantID) << shown;
        EXPECT_EQ(s.branchID, c.expect.branchID) << shown;
        EXPECT_EQ(s.printerID, c.expect.printerID) << shown;
        EXPECT_EQ(s.clientName, c.expect.clientName) << shown;
    }
}

TEST(CommandLine, EmptyArgumentVectorNamesTheProgram) {
    const char* argv[] = {nullptr};
    auto got = pc::parseCommandLine(0, argv);
    EXPECT_FALSE(got.exitStatus);
    EXPECT_EQ(pc::usageText("printer-client").rfind("Usage of printer-client:\n", 0), 0u);
}

std::string cmdline(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Credentials given in any spelling vanish from /proc/PID/cmdline while the client runs.
TEST(CommandLine, SecretsAreScrubbedFromTheArgumentVector) {
    int port = freeLoopbackPort();  // nothing listens: the client keeps retrying
    std::string server = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
    ChildProcess child({.argv = {PRINTER_CLIENT_BIN, "-server", server + "?zone=1&token=url-tok",
                                 "--server=ws://u:pass-five@h/?branch_api_key=url-key",
                                 "-server", "ws://u:six/pw-six@h/ws", "-server",
                                 server, "-token", "tok-one",
                                 "--token=tok-two", "-api-key=key-three", "--api-key",
                                 "key-four", "-name", "dev"}});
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
    for (const char* secret : {"tok-one", "tok-two", "key-three", "key-four"})
        EXPECT_EQ(child.output().find(secret), std::string::npos) << secret;
}

}  // namespace
