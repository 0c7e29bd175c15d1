#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/quote.hpp"
#include "base/utf8.hpp"

namespace {

TEST(Quote, EscapesLikeQuotedStrings) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", R"("")"},
        {"ws://127.0.0.1:8085/ws", R"("ws://127.0.0.1:8085/ws")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
        {"crème brûlée", R"("crème brûlée")"},
        {"\xff\xfe", R"("\xff\xfe")"},                 // not UTF-8
        {"\xc3", R"("\xc3")"},                         // cut short
        {"\xc0\xaf", R"("\xc0\xaf")"},                 // overlong
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // surrogate
        {"\xc2\x85", R"("\u0085")"},                   // C1 control
        {"\xe2\x80\xae", R"("\u202e")"},               // direction override
        {"\xf0\x9f\x8d\x95", "\"\xf0\x9f\x8d\x95\""},  // pizza
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(pc::quote(in), want) << want;
}

TEST(QuoteWithin, PlainQuotedOrCutBetweenPieces) {
    struct Case {
        const char* name;
        std::string text;
        size_t limit;
        bool plainAllowed;
        std::string want;
    };
    const std::string zeroWidthSpace = "\xe2\x80\x8b";      // \u200b when quoted
    const std::string privateUse = "\xf3\xb0\x80\x80";      // U+F0000: \U000f0000
    const std::string pizza = "\xf0\x9f\x8d\x95";
    const Case cases[] = {
        {"plain", "ws://h/p", 64, true, "ws://h/p"},
        {"plain not allowed", "ws://h/p", 64, false, R"("ws://h/p")"},
        {"a line feed needs quoting", "a b\n", 64, true, R"("a b\n")"},
        {"so does a quote", "a\"b", 64, true, R"("a\"b")"},
        {"quoted, fits exactly", "abcdef", 8, false, R"("abcdef")"},
        {"plain, fits exactly", "abcdefgh", 8, true, "abcdefgh"},
        {"quoted, one byte over", "abcdefg", 8, false, R"("abc...")"},
        {"plain too long is quoted and cut", "abcdefghi", 8, true, R"("abc...")"},
        {"before \\n", "ab\ncd", 7, false, R"("ab...")"},
        {"before \\x", "a\x01" "bcdef", 9, false, R"("a...")"},
        {"after \\x", "a\x01" "bcdef", 10, false, R"("a\x01...")"},
        {"before \\u", "a" + zeroWidthSpace + "cdefgh", 11, false, R"("a...")"},
        {"after \\u", "a" + zeroWidthSpace + "cdefgh", 12, false, R"("a\u200b...")"},
        {"before \\U", "a" + privateUse + "bc", 14, false, R"("a...")"},
        {"before a two-byte character", "a\xc3\xa9" "bcdefgh", 7, false, R"("a...")"},
        {"after a two-byte character", "a\xc3\xa9" "bcdefgh", 8, false, "\"a\xc3\xa9...\""},
        {"inside three-byte characters", "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 10, false,
         "\"\xe2\x82\xac...\""},
        {"after a four-byte character", pizza + pizza + pizza, 9, false, "\"" + pizza + "...\""},
        {"before a byte that is not UTF-8", "\xff\xff" "abc", 8, false, R"("...")"},
        {"after a byte that is not UTF-8", "\xff\xff" "abc", 9, false, R"("\xff...")"},
        {"a limit below the mark's room", "abcdef", 3, false, R"("...")"},
    };
    for (const Case& c : cases) EXPECT_EQ(pc::quoteWithin(c.text, c.limit, c.plainAllowed), c.want) << c.name;
}

// Every limit, against a text of every kind of piece: the result fits, is one line of valid
// UTF-8, and a cut keeps the longest quoted prefix of the text that leaves room for the mark,
// which is the quoted form of a prefix ending between two characters or bytes of the text.
TEST(QuoteWithin, ACutNeverSplitsAnEscapeOrACharacter) {
    const std::string text = "a\x01\xc3\xa9\n\xe2\x80\x8b\xe2\x82\xac\xff\"\xf3\xb0\x80\x80\xf0\x9f\x8d\x95z";
    const std::string whole = pc::quote(text);
    // The quoted forms of the text's prefixes that are prefixes of the whole quoted text, each
    // without its closing quote: the places where a cut may fall.
    std::vector<std::string> cuts;
    for (size_t k = 0; k <= text.size(); ++k) {
        std::string q = pc::quote(text.substr(0, k));
        q.pop_back();
        if (whole.starts_with(q)) cuts.push_back(q);
    }
    for (size_t limit = 5; limit <= whole.size() + 1; ++limit) {
        std::string got = pc::quoteWithin(text, limit, true);
        EXPECT_LE(got.size(), limit) << limit;
        EXPECT_TRUE(pc::validUTF8(got)) << limit;
        EXPECT_EQ(got.find('\n'), std::string::npos) << limit;
        if (limit >= whole.size()) {
            EXPECT_EQ(got, whole) << limit;
            continue;
        }
        std::string longest;
        for (const std::string& q : cuts)
            if (q.size() + 4 <= limit && q.size() > longest.size()) longest = q;
        EXPECT_EQ(got, longest + "...\"") << limit;
    }
}

TEST(ErrorTexts, BuildersGiveTheFixedForms) {
    EXPECT_EQ(pc::networkError("dial", "127.0.0.1:8085", pc::syscallCause("connect", ECONNREFUSED)).text,
              "dial tcp 127.0.0.1:8085: connect: connection refused");
    EXPECT_EQ(pc::networkError("dial", "", "lookup nowhere.invalid: no such host").text,
              "dial tcp: lookup nowhere.invalid: no such host");
    EXPECT_EQ(pc::syscallCause("write", EPIPE), "write: broken pipe");
    EXPECT_EQ(pc::syscallCause("read", ECONNRESET), "read: connection reset by peer");
    EXPECT_EQ(pc::syscallCause("read", ETIMEDOUT), "read: connection timed out");
}

}  // namespace
