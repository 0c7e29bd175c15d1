// The command line on arbitrary argument vectors: settings or an exit with a text, never both,
// and every secret span inside its argument and scrubbed by scrubSecrets.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "fuzzsupport.hpp"

using pcfuzz::printable;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Arguments separated by NUL bytes, as in /proc/PID/cmdline; the first one names the program.
    pcfuzz::FuzzInput in(data, size);
    std::vector<std::string> args;
    while (!in.empty() && args.size() < 64) args.emplace_back(in.field('\0'));
    // An empty vector is allowed too: argc 0.
    std::vector<std::vector<char>> storage;
    for (const auto& a : args) storage.emplace_back(a.begin(), a.end()), storage.back().push_back('\0');
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());

    pc::CommandLine cl = pc::parseCommandLine(argc, argv.data());
    if (cl.exitStatus) {
        FUZZ_CHECK(*cl.exitStatus == 0 || *cl.exitStatus == 2, "exit status %d", *cl.exitStatus);
        FUZZ_CHECK(!cl.output.empty(), "exit %d without a text", *cl.exitStatus);
    } else {
        FUZZ_CHECK(cl.output.empty(), "settings and a text: %s", printable(cl.output).c_str());
    }
    for (const auto& s : cl.secrets) {
        FUZZ_CHECK(s.arg >= 1 && s.arg < argc, "secret in argument %d of %d", s.arg, argc);
        FUZZ_CHECK(s.offset + s.length <= args[s.arg].size(), "secret span past its argument");
    }
    // A run that starts must find no secret value left in its arguments.
    pc::scrubSecrets(argv.data(), cl.secrets);
    if (!cl.exitStatus) {
        const std::string* secrets[] = {&cl.settings.token, &cl.settings.apiKey};
        for (const std::string* secret : secrets) {
            // A value of x's alone reads the same scrubbed or not.
            if (secret->find_first_not_of('x') == std::string::npos) continue;
            // Only the arguments the parser took can carry the value: it stops at "--", a lone
            // "-", an empty argument or the first non-option.
            for (int i = 1; i < argc; ++i) {
                std::string_view arg(argv[i], args[i].size());
                if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
                size_t eq = arg.find('=');
                if (eq == std::string_view::npos) {
                    ++i;  // "-name value": the value is the next argument, scrubbed if secret
                    continue;
                }
                std::string_view name = arg.substr(0, eq);
                if (arg.substr(eq + 1) == *secret) {
                    FUZZ_CHECK(name != "-token" && name != "--token" && name != "-api-key" &&
                                   name != "--api-key",
                               "secret left in %s", printable(arg).c_str());
                }
            }
        }
    }
    return 0;
}
