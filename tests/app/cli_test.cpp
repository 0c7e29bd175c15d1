// The command line parsed in the process: the settings from the arguments, and the program's name
// in the usage text.
#include <gtest/gtest.h>

#include "app/cli.hpp"

namespace {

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

}  // namespace
