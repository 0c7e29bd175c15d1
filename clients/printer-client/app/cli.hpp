// The command line: seven string options, usage text, parse errors.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/settings.hpp"

namespace pc {

// Where a secret value stands in the argument vector: argv[arg][offset, offset+length).
struct SecretSpan {
    int arg = 0;
    size_t offset = 0;
    size_t length = 0;
};

struct CommandLine {
    Settings settings;
    // Set when the run must not start: the text for standard error and the exit status
    // (0 after a request for the usage text, 2 after a parse error).
    std::optional<int> exitStatus;
    std::string output;
    // Every -token and -api-key value given, and the credentials inside -server values, for
    // scrubbing from the process's arguments.
    std::vector<SecretSpan> secrets;
};

// "Usage of NAME:" and one entry per option, in byte order of the option names.
std::string usageText(std::string_view programName);

// Parses argv[1..argc) after the usual rules of single-dash string flags: "--" and a lone
// "-" or the first non-option argument end parsing, "-name value", "-name=value" and their
// "--" forms, the last occurrence wins. argv[0] names the program in the usage text.
CommandLine parseCommandLine(int argc, const char* const* argv);

// Overwrites every secret value in place (same length), so the process's argument vector,
// as `ps` and /proc show it, holds no credential.
void scrubSecrets(char** argv, const std::vector<SecretSpan>& secrets);

}  // namespace pc
