/*
 * Tests the parsing of IP address literals, the stripping of brackets, the host:port text of
 * HostPort, and three separate port-text checks, each as a table of inputs with the expected
 * result. An IPv4 literal is expected back in its 16-byte IPv4-mapped IPv6 form, so both families
 * compare as one byte type. The port table shows that the URL grammar, the dialer and the SOCKS5
 * request accept different texts and give different values for the same input.
 */
#include <gtest/gtest.h>

#include "net/hostport.hpp"
#include "net/ipliteral.hpp"

namespace {

// Builds the IPv4-mapped form ::ffff:a.b.c.d: ten zero bytes, two 0xff bytes, then the four
// octets.
pc::IPBytes mapped(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

TEST(IPLiteral, ReadsAddressesAndNothingElse) {
    const pc::IPBytes loopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // A case with nullopt must be refused by parseIPLiteral and reported false by isIPLiteral; any
    // other must parse to exactly the bytes given.
    const std::pair<std::string, std::optional<pc::IPBytes>> cases[] = {
        {"127.0.0.1", mapped(127, 0, 0, 1)},
        {"::ffff:10.0.0.9", mapped(10, 0, 0, 9)},  // both spellings of one address compare equal
        {"::1", loopback6},
        {"0:0:0:0:0:0:0:1", loopback6},
        {"", std::nullopt},
        {"localhost", std::nullopt},
        {"[::1]", std::nullopt},          // brackets belong to URLs
        {"fe80::1%eth0", std::nullopt},   // so does a zone
        {"127.1", std::nullopt},          // short forms are names to the resolver, not literals
        {"256.0.0.1", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {std::string(65, '1'), std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(pc::parseIPLiteral(text), want) << text;
        EXPECT_EQ(pc::isIPLiteral(text), want.has_value()) << text;
        if (want) {
            EXPECT_EQ(pc::isMappedIPv4(*want), text.find('.') != std::string::npos) << text;
        }
    }
}

// stripBrackets removes brackets only when the text both starts with '[' and ends with ']',
// leaving the inside untouched; "[]" gives the empty text, and a lone or unmatched bracket is
// kept.
TEST(IPLiteral, StripsOnlyAPairOfBrackets) {
    const std::pair<std::string, std::string> cases[] = {
        {"[::1]", "::1"}, {"[fe80::1%eth0]", "fe80::1%eth0"}, {"[]", ""}, {"::1", "::1"},
        {"[::1", "[::1"}, {"::1]", "::1]"}, {"[", "["}, {"push.example", "push.example"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(pc::stripBrackets(in), want) << in;
}

// text() brackets the IPv6 hosts here, the zoned one included, and leaves names and IPv4 alone;
// bracketedHost gives that host part by itself.
TEST(HostPort, JoinsWithBracketsForIPv6) {
    EXPECT_EQ((pc::HostPort{"push.example", "443"}.text()), "push.example:443");
    EXPECT_EQ((pc::HostPort{"127.0.0.1", "80"}.text()), "127.0.0.1:80");
    EXPECT_EQ((pc::HostPort{"::1", "8085"}.text()), "[::1]:8085");
    EXPECT_EQ((pc::HostPort{"fe80::1%eth0", "80"}.text()), "[fe80::1%eth0]:80");
    EXPECT_EQ((pc::HostPort{"::1", "8085"}.bracketedHost()), "[::1]");
    EXPECT_EQ((pc::HostPort{"push.example", "1"}.bracketedHost()), "push.example");
}

// The three readers of a port text keep their own rules: a URL's grammar, the dialer, the
// SOCKS5 request.
TEST(HostPort, PortRulesOfEachReader) {
    using pc::PortCheck;
    struct Case {
        std::string text;
        PortCheck url, dial, socks;
        // Checked only where the dialer or SOCKS5 reports valid; the 0 in other rows is unused.
        unsigned value;  // when the dialer or SOCKS5 takes it
    };
    // From the rows: the URL grammar takes any run of digits, the empty text included, but no
    // sign; the dialer takes "00080" yet refuses "000080" and an overlong number as not a number;
    // SOCKS5 accepts a leading '+' and extra leading zeros, and calls "0", "-80", "-0" and an
    // overflowing number out of range.
    const Case cases[] = {
        {"80", PortCheck::valid, PortCheck::valid, PortCheck::valid, 80},
        {"65535", PortCheck::valid, PortCheck::valid, PortCheck::valid, 65535},
        {"0", PortCheck::valid, PortCheck::valid, PortCheck::outOfRange, 0},
        {"00080", PortCheck::valid, PortCheck::valid, PortCheck::valid, 80},
        {"000080", PortCheck::valid, PortCheck::notANumber, PortCheck::valid, 80},
        {"65536", PortCheck::valid, PortCheck::outOfRange, PortCheck::outOfRange, 0},
        {"99999999999999999999", PortCheck::valid, PortCheck::notANumber, PortCheck::outOfRange, 0},
        {"", PortCheck::valid, PortCheck::notANumber, PortCheck::notANumber, 0},
        {"+80", PortCheck::notANumber, PortCheck::notANumber, PortCheck::valid, 80},
        {"-80", PortCheck::notANumber, PortCheck::notANumber, PortCheck::outOfRange, 0},
        {"-0", PortCheck::notANumber, PortCheck::notANumber, PortCheck::outOfRange, 0},
        {"-", PortCheck::notANumber, PortCheck::notANumber, PortCheck::notANumber, 0},
        {"http", PortCheck::notANumber, PortCheck::notANumber, PortCheck::notANumber, 0},
        {"8o", PortCheck::notANumber, PortCheck::notANumber, PortCheck::notANumber, 0},
        {" 80", PortCheck::notANumber, PortCheck::notANumber, PortCheck::notANumber, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pc::checkPort(c.text, pc::urlPortSyntax).check, c.url) << "url " << c.text;
        auto dial = pc::checkPort(c.text, pc::dialPort);
        EXPECT_EQ(dial.check, c.dial) << "dial " << c.text;
        auto socks = pc::checkPort(c.text, pc::socksPort);
        EXPECT_EQ(socks.check, c.socks) << "socks " << c.text;
        if (dial.check == PortCheck::valid) {
            EXPECT_EQ(dial.value, c.value) << c.text;
        }
        if (socks.check == PortCheck::valid) {
            EXPECT_EQ(socks.value, c.value) << c.text;
        }
    }
}

}  // namespace
