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
    EXPECT_EQ(pc::closeError(1000, "").text, "websocket: close 1000 (normal)");
    EXPECT_EQ(pc::closeError(1001, "bye").text, "websocket: close 1001 (going away): bye");
    EXPECT_EQ(pc::closeError(4000, "bye").text, "websocket: close 4000: bye");
    EXPECT_EQ(pc::closeError(1012, "").text, "websocket: close 1012");
    EXPECT_EQ(pc::closeError(1005, "").text, "websocket: close 1005 (no status)");
    EXPECT_EQ(pc::abnormalClosure().text, "websocket: close 1006 (abnormal closure): unexpected EOF");
    EXPECT_EQ(pc::networkError("dial", "127.0.0.1:8085", pc::syscallCause("connect", ECONNREFUSED)).text,
              "dial tcp 127.0.0.1:8085: connect: connection refused");
    EXPECT_EQ(pc::networkError("dial", "", "lookup nowhere.invalid: no such host").text,
              "dial tcp: lookup nowhere.invalid: no such host");
    EXPECT_EQ(pc::syscallCause("write", EPIPE), "write: broken pipe");
    EXPECT_EQ(pc::syscallCause("read", ECONNRESET), "read: connection reset by peer");
    EXPECT_EQ(pc::syscallCause("read", ETIMEDOUT), "read: connection timed out");
    for (int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 3000, 4999})
        EXPECT_TRUE(pc::closeCodeAccepted(code)) << code;
    for (int code : {0, 999, 1004, 1005, 1006, 1014, 1015, 1016, 2999, 5000, 65535})
        EXPECT_FALSE(pc::closeCodeAccepted(code)) << code;
}

}  // namespace
