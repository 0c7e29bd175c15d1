// Shared bits of the fuzz harnesses: a hard check that survives release builds, and a reader
// that cuts one fuzz input into the pieces a harness needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// A failed property is a finding: print it and abort, so the engine keeps the input.
#define FUZZ_CHECK(cond, ...)                                                        \
    do {                                                                             \
        if (!(cond)) {                                                               \
            std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__, \
                         #cond);                                                     \
            std::fprintf(stderr, "  " __VA_ARGS__);                                  \
            std::fprintf(stderr, "\n");                                              \
            std::abort();                                                            \
        }                                                                            \
    } while (0)

namespace pcfuzz {

// Reads an input front to back: single bytes for choices, fields up to a separator, the rest.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size)
        : rest_(reinterpret_cast<const char*>(data), size) {}

    // The next byte, or 0 once the input is used up.
    uint8_t byte() {
        if (rest_.empty()) return 0;
        auto b = static_cast<uint8_t>(rest_[0]);
        rest_.remove_prefix(1);
        return b;
    }

    // Text up to the next `separator` (dropped), or everything left.
    std::string_view field(char separator = '\n') {
        size_t at = rest_.find(separator);
        std::string_view out = rest_.substr(0, at);
        rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
        return out;
    }

    std::string_view rest() {
        std::string_view out = rest_;
        rest_ = {};
        return out;
    }

    bool empty() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

// Shown in a failed check: the text with bytes outside printable ASCII as \xNN.
inline std::string printable(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace pcfuzz
