// ASCII text helpers: blanks, small letters, digits. Bytes from 0x80 up are never letters,
// digits or blanks here, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace pc {

// Which bytes count as blanks when a text is trimmed: HTTP reads space and tab only; the
// proxy variables, written by people, also shed line ends and the other ASCII white space.
enum class Blanks {
    spaceAndTab,       // ' ' '\t'
    asciiWhitespace,   // ' ' '\t' '\n' '\r' '\v' '\f'
};

// Whether `c` is one of the `blanks`.
bool isBlank(char c, Blanks blanks = Blanks::spaceAndTab);

// `s` without leading blanks.
std::string_view trimLeadingBlanks(std::string_view s, Blanks blanks = Blanks::spaceAndTab);

// `s` without leading and trailing blanks.
std::string_view trimBlanks(std::string_view s, Blanks blanks = Blanks::spaceAndTab);

// 'A'..'Z' as 'a'..'z'; every other byte as it is.
inline char toLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` with its ASCII capitals in small letters.
std::string lowerCase(std::string_view s);

// Whether `a` and `b` are equal when ASCII case is ignored.
bool equalFold(std::string_view a, std::string_view b);

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool isLetterOrDigit(char c) { return isLetter(c) || isDigit(c); }

// The value of a hexadecimal digit (either case), or -1 for any other byte.
int hexValue(char c);

}  // namespace pc
