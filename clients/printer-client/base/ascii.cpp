/*
 * Byte-wise ASCII helpers: the trimmers build on isBlank, and lowerCase and equalFold on toLower,
 * so bytes from 0x80 up pass through unchanged.
 */
#include "base/ascii.hpp"

#include <algorithm>

namespace pc {

bool isBlank(char c, Blanks blanks) {
    if (c == ' ' || c == '\t') return true;
    // Space and tab count under either set; the line ends, '\v' and '\f' count only under
    // asciiWhitespace.
    return blanks == Blanks::asciiWhitespace && (c == '\n' || c == '\r' || c == '\v' || c == '\f');
}

std::string_view trimLeadingBlanks(std::string_view s, Blanks blanks) {
    while (!s.empty() && isBlank(s.front(), blanks)) s.remove_prefix(1);
    return s;
}

std::string_view trimBlanks(std::string_view s, Blanks blanks) {
    s = trimLeadingBlanks(s, blanks);
    while (!s.empty() && isBlank(s.back(), blanks)) s.remove_suffix(1);
    return s;
}

std::string lowerCase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = toLower(c);
    return out;
}

bool equalFold(std::string_view a, std::string_view b) {
    // Sizes are compared first, so std::equal never reads past the end of b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return toLower(x) == toLower(y); });
}

int hexValue(char c) {
    // Example: 'B' gives 'B' - 'A' + 10 = 11; any non-hex byte gives -1, so callers test the sign.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace pc
