/*
 * Parses the client's flags into Settings through one table that maps each flag name to a Settings
 * member, so parsing, the usage text and the defaults share a single list. parseCommandLine walks
 * argv, assigns each value through its member pointer and records where secret values sit.
 * scrubSecrets then overwrites exactly those spans, so it must get the same argv that was parsed.
 */
#include "app/cli.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "base/quote.hpp"
#include "http/url.hpp"

namespace pc {
namespace {

// `field` is the Settings member the flag's value is assigned to; `secret` marks values whose
// place in argv is recorded for scrubbing.
struct Option {
    std::string_view name;
    std::string_view help;
    std::string Settings::*field;
    bool secret;
};

// In the order they are defined; the usage text sorts them by name.
const std::array<Option, 7> options = {{
    {"server", "websocket server URL", &Settings::serverURL, false},
    {"token", "ws token", &Settings::token, true},
    {"api-key", "branch api key", &Settings::apiKey, true},
    {"restaurant", "restaurant id", &Settings::restaurantID, false},
    {"branch", "branch id", &Settings::branchID, false},
    {"printer", "printer id", &Settings::printerID, false},
    {"name", "client display name", &Settings::clientName, false},
}};

// Linear search of the table; nullptr for an unknown name.
const Option* findOption(std::string_view name) {
    for (const Option& o : options)
        if (o.name == name) return &o;
    return nullptr;
}

}  // namespace

std::string usageText(std::string_view programName) {
    std::array<const Option*, options.size()> sorted;
    for (size_t i = 0; i < options.size(); ++i) sorted[i] = &options[i];
    // Pointers are sorted, not the table: string_view comparison gives byte order of the names.
    std::sort(sorted.begin(), sorted.end(),
              [](const Option* a, const Option* b) { return a->name < b->name; });
    const Settings defaults;
    std::string text = "Usage of ";
    text += programName;
    text += ":\n";
    for (const Option* o : sorted) {
        text += "  -";
        text += o->name;
        text += " string\n    \t";
        text += o->help;
        // Defaults come from a default-constructed Settings; an empty default prints no "(default
        // ...)" part.
        const std::string& def = defaults.*(o->field);
        if (!def.empty()) {
            text += " (default ";
            text += quote(def);
            text += ')';
        }
        text += '\n';
    }
    return text;
}

CommandLine parseCommandLine(int argc, const char* const* argv) {
    CommandLine result;
    std::string_view program = argc > 0 && argv[0] ? argv[0] : "printer-client";
    // Every early exit goes through here: the status, the error line followed by the usage text,
    // and an emptied secret list.
    auto stop = [&](int status, std::string errorLine) {
        result.exitStatus = status;
        result.output = std::move(errorLine);
        result.output += usageText(program);
        result.secrets.clear();
        return result;
    };

    for (int i = 1; i < argc;) {
        std::string_view arg = argv[i];
        // A lone "-", an empty argument or a non-option ends parsing; the rest is left over.
        if (arg.size() < 2 || arg[0] != '-') break;
        if (arg == "--") break;
        size_t dashes = arg[1] == '-' ? 2 : 1;
        std::string_view rest = arg.substr(dashes);
        // Rejects forms such as "---x" and "-=v".
        if (rest.empty() || rest[0] == '-' || rest[0] == '=')
            return stop(2, "bad flag syntax: " + std::string(arg) + "\n");
        ++i;

        std::string_view name = rest;
        std::optional<std::string_view> value;
        size_t valueArg = static_cast<size_t>(i - 1);
        size_t valueOffset = 0;
        // The search starts at 1 because rest[0] is not '='. Example: "--token=abc" gives dashes
        // 2, eq 5, valueOffset 8, so the secret span is argv[i-1][8, 11).
        if (size_t eq = rest.find('=', 1); eq != std::string_view::npos) {
            name = rest.substr(0, eq);
            value = rest.substr(eq + 1);
            valueOffset = dashes + eq + 1;
        }

        const Option* option = findOption(name);
        if (!option) {
            // Help is asked for only by these names that are not defined options, so "-help=x"
            // also yields the usage text with status 0.
            if (name == "help" || name == "h") return stop(0, "");
            return stop(2, "flag provided but not defined: -" + std::string(name) + "\n");
        }
        if (!value) {
            // The next argument is the value whatever it holds, "--" and "-x" included.
            if (i >= argc) return stop(2, "flag needs an argument: -" + std::string(name) + "\n");
            value = argv[i];
            valueArg = static_cast<size_t>(i);
            valueOffset = 0;
            ++i;
        }
        result.settings.*(option->field) = std::string(*value);
        // An empty secret gets no span.
        if (option->secret && !value->empty())
            result.secrets.push_back({static_cast<int>(valueArg), valueOffset, value->size()});
        // A server URL may carry credentials of its own (password, token, API key).
        if (option->field == &Settings::serverURL)
            for (auto [begin, end] : urlSecretSpans(*value))
                result.secrets.push_back({static_cast<int>(valueArg), valueOffset + begin, end - begin});
    }
    return result;
}

void scrubSecrets(char** argv, const std::vector<SecretSpan>& secrets) {
    for (const SecretSpan& s : secrets) std::memset(argv[s.arg] + s.offset, 'x', s.length);
}

}  // namespace pc
