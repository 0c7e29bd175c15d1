/*
 * Tests decodeUTF8, which reads one sequence at an offset, returns its length or 0 when it is not
 * valid, and passes the code point out through a reference, and validUTF8, which accepts a whole
 * text. The cases cover the bounds of each sequence length, overlong forms, surrogates, values
 * past U+10FFFF, and cut or broken sequences.
 */
#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace {

TEST(UTF8, DecodesStrictly) {
    struct Case {
        std::string bytes;
        size_t length;  // of the first sequence; 0: not valid
        uint32_t codePoint;
        bool wholeValid;
    };
    // The valid rows lie at the bounds of each length: U+80 and U+7FF for two bytes, U+800 to
    // U+FFFF for three on both sides of the surrogate gap, and U+10000 and U+10FFFF for four.
    const Case cases[] = {
        {"a", 1, 'a', true},
        {"\xc2\x80", 2, 0x80, true},
        {"\xdf\xbf", 2, 0x7ff, true},
        {"\xe0\xa0\x80", 3, 0x800, true},
        {"\xed\x9f\xbf", 3, 0xd7ff, true},
        {"\xee\x80\x80", 3, 0xe000, true},
        {"\xef\xbf\xbf", 3, 0xffff, true},
        {"\xf0\x90\x80\x80", 4, 0x10000, true},
        {"\xf4\x8f\xbf\xbf", 4, 0x10ffff, true},
        {"\xc0\x80", 0, 0, false},          // overlong NUL
        {"\xc1\xbf", 0, 0, false},          // overlong
        {"\xe0\x9f\xbf", 0, 0, false},      // overlong
        {"\xf0\x8f\xbf\xbf", 0, 0, false},  // overlong
        {"\xed\xa0\x80", 0, 0, false},      // surrogate
        {"\xed\xbf\xbf", 0, 0, false},      // surrogate
        {"\xf4\x90\x80\x80", 0, 0, false},  // past U+10FFFF
        {"\xf5\x80\x80\x80", 0, 0, false},
        {"\xf8\x88\x80\x80\x80", 0, 0, false},
        {"\x80", 0, 0, false},              // a continuation byte first
        {"\xc3", 0, 0, false},              // cut short
        {"\xe2\x82", 0, 0, false},
        {"\xc3(", 0, 0, false},             // not a continuation
    };
    // Every row holds a single sequence, so the whole string is valid exactly when decoding
    // returns a length.
    for (const Case& c : cases) {
        uint32_t cp = 0;
        size_t n = pc::decodeUTF8(c.bytes, 0, cp);
        EXPECT_EQ(n, c.length) << testing::PrintToString(c.bytes);
        // The code point is compared only after a successful decode, because on failure its value
        // is not checked.
        if (n) {
            EXPECT_EQ(cp, c.codePoint) << testing::PrintToString(c.bytes);
        }
        EXPECT_EQ(pc::validUTF8(c.bytes), c.wholeValid) << testing::PrintToString(c.bytes);
    }
}

TEST(UTF8, ValidatesWholeTexts) {
    // The empty text is valid, while one bad byte or a sequence cut off at the end makes the whole
    // text invalid.
    EXPECT_TRUE(pc::validUTF8(""));
    EXPECT_TRUE(pc::validUTF8("crème brûlée \xf0\x9f\x8d\x95 ok"));
    EXPECT_FALSE(pc::validUTF8("ok then \xff"));
    EXPECT_FALSE(pc::validUTF8("cut at the end \xe2\x82"));
    uint32_t cp = 0;
    // Starting at offset 1 skips 'a' and decodes the two bytes after it as U+E9.
    EXPECT_EQ(pc::decodeUTF8("a\xc3\xa9", 1, cp), 2u);  // from an offset
    EXPECT_EQ(cp, 0xe9u);
}

}  // namespace
