/*
 * Checks pc::base64 against padded standard encodings, for strings of each length modulo three and
 * for a span of bytes.
 */
#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace {

TEST(Base64, EncodesWithPadding) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"user:secret", "dXNlcjpzZWNyZXQ="},
        {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA=="},  // the last two letters of the alphabet
        {"the sample nonce", "dGhlIHNhbXBsZSBub25jZQ=="},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(pc::base64(in), want) << in;
    const unsigned char bytes[] = {0, 1, 2, 3};
    // The span overload uses the same alphabet: four bytes need two padding characters.
    EXPECT_EQ(pc::base64(std::span<const unsigned char>(bytes)), "AAECAw==");
}

}  // namespace
