#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/quote.hpp"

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
