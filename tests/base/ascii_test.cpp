/*
 * Tests the ASCII helpers: trimming under two sets of blanks, lower-casing and case-blind
 * comparison that touch only A to Z, and reading decimal and hex digits. Each test keeps its cases
 * in a table and checks them in a loop, and every failing check prints the input that failed.
 */
#include <gtest/gtest.h>

#include "base/ascii.hpp"

namespace {

using pc::Blanks;

TEST(ASCII, TrimsTheBlanksOfEachSet) {
    struct Case {
        std::string in;
        Blanks blanks;
        std::string trimmed;
        std::string leadingTrimmed;
    };
    // With spaceAndTab, CR, LF, VT and FF stay in place and only space and tab are stripped;
    // asciiWhitespace strips all six; a byte above 0x7F counts as a blank in neither set.
    const Case cases[] = {
        {"", Blanks::spaceAndTab, "", ""},
        {" \t a b \t ", Blanks::spaceAndTab, "a b", "a b \t "},
        {"\r\n a \v\f", Blanks::spaceAndTab, "\r\n a \v\f", "\r\n a \v\f"},  // HTTP: space and tab only
        {"\r\n a \v\f", Blanks::asciiWhitespace, "a", "a \v\f"},
        {" \t\n\r\v\f", Blanks::asciiWhitespace, "", ""},
        {"\xa0x\xa0", Blanks::asciiWhitespace, "\xa0x\xa0", "\xa0x\xa0"},  // no byte past ASCII
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pc::trimBlanks(c.in, c.blanks), c.trimmed) << c.in;
        // trimLeadingBlanks strips only the front, so " \t a b \t " keeps its trailing " \t ".
        EXPECT_EQ(pc::trimLeadingBlanks(c.in, c.blanks), c.leadingTrimmed) << c.in;
    }
}

TEST(ASCII, FoldsOnlyASCIICapitals) {
    // Only A to Z change; digits and the punctuation next to the letters keep their value.
    EXPECT_EQ(pc::lowerCase("Sec-WebSocket-ACCEPT 09 @[`{"), "sec-websocket-accept 09 @[`{");
    EXPECT_EQ(pc::lowerCase("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89");  // É stays
    const std::tuple<std::string, std::string, bool> cases[] = {
        {"chunked", "CHUNKED", true},
        {"Upgrade", "upgrade", true},
        {"", "", true},
        {"chunked", "chunked ", false},
        {"@", "`", false},  // neighbours of the letters are not letters
        {"[", "{", false},
        {"\xc3\xa9", "\xc3\x89", false},
    };
    for (const auto& [a, b, equal] : cases) EXPECT_EQ(pc::equalFold(a, b), equal) << a << " ~ " << b;
}

TEST(ASCII, ReadsDigits) {
    for (char c = '0'; c <= '9'; ++c) EXPECT_TRUE(pc::isDigit(c));
    EXPECT_FALSE(pc::isDigit('/'));
    EXPECT_FALSE(pc::isDigit(':'));
    // hexValue gives -1 for every character that is not a hex digit, including the neighbours of
    // each digit range and a byte above ASCII.
    const std::pair<char, int> hex[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'f', 15},
                                        {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1},
                                        {'`', -1}, {'\xb0', -1}};
    for (auto [c, v] : hex) EXPECT_EQ(pc::hexValue(c), v) << c;
}

}  // namespace
