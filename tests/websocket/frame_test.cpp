// The frame codec: header parsing (every outcome, every problem of the first two bytes reported
// together), the control frames the client sends, close payloads both ways.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/wsbytes.hpp"
#include "websocket/frame.hpp"

namespace {

using pc::HeaderParse;
using Outcome = HeaderParse::Outcome;
using pctest::bytes;

struct Case {
    const char* name;
    std::string input;
    bool finalFlag;
    bool compression;
    Outcome outcome;
    std::string problems;
    int opcode = 0;
    uint64_t length = 0;
    size_t headerLength = 0;
    bool fin = false;
    bool rsv1 = false;
};

TEST(FrameHeader, Table) {
    const std::vector<Case> cases = {
        {"empty", "", true, false, Outcome::needMore, ""},
        {"one byte", bytes({0x81}), true, false, Outcome::needMore, ""},
        {"short text", bytes({0x81, 0x05}), true, false, Outcome::complete, "", 1, 5, 2, true},
        {"binary not final", bytes({0x02, 0x00}), true, false, Outcome::complete, "", 2, 0, 2, false},
        {"continuation in message", bytes({0x80, 0x03}), false, false, Outcome::complete, "", 0, 3, 2, true},
        {"16-bit length", bytes({0x82, 126, 0x01, 0x00}), true, false, Outcome::complete, "", 2, 256, 4, true},
        {"16-bit length cut", bytes({0x82, 126, 0x01}), true, false, Outcome::needMore, ""},
        {"64-bit length", bytes({0x82, 127, 0, 0, 0, 1, 0, 0, 0, 2}), true, false, Outcome::complete, "", 2,
         (uint64_t{1} << 32) + 2, 10, true},
        {"64-bit length cut", bytes({0x82, 127, 0, 0, 0, 1, 0, 0, 0}), true, false, Outcome::needMore, ""},
        {"64-bit overlong encoding", bytes({0x81, 127, 0, 0, 0, 0, 0, 0, 0, 5}), true, false, Outcome::complete, "",
         1, 5, 10, true},
        {"64-bit top bit", bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}), true, false, Outcome::tooLong, ""},
        {"ping 125", bytes({0x89, 125}), true, false, Outcome::complete, "", 9, 125, 2, true},
        {"ping inside message", bytes({0x89, 0}), false, false, Outcome::complete, "", 9, 0, 2, true},
        {"rsv1 accepted", bytes({0xC1, 0x01}), true, true, Outcome::complete, "", 1, 1, 2, true, true},
        {"rsv1 refused", bytes({0xC1, 0x01}), true, false, Outcome::protocolError, "RSV1 set"},
        {"control len 126", bytes({0x89, 126}), true, false, Outcome::protocolError, "len > 125 for control"},
        {"control len 127", bytes({0x88, 127}), true, false, Outcome::protocolError, "len > 125 for control"},
        {"control not final", bytes({0x0A, 0}), true, false, Outcome::protocolError, "FIN not set on control"},
        {"data before FIN", bytes({0x81, 0}), false, false, Outcome::protocolError, "data before FIN"},
        {"continuation after FIN", bytes({0x80, 0}), true, false, Outcome::protocolError, "continuation after FIN"},
        {"bad opcode", bytes({0x8B, 0}), true, false, Outcome::protocolError, "bad opcode 11"},
        {"masked", bytes({0x81, 0x80}), true, false, Outcome::protocolError, "bad MASK"},
        {"rsv2 opcode 3 mask", bytes({0xA3, 0x80}), true, false, Outcome::protocolError,
         "RSV2 set, bad opcode 3, bad MASK"},
        {"all at once", bytes({0x79, 0xFE}), true, false, Outcome::protocolError,
         "RSV1 set, RSV2 set, RSV3 set, len > 125 for control, FIN not set on control, bad MASK"},
        // Problems need only the first two bytes: the length that would follow is not awaited.
        {"problem before length", bytes({0x81, 0xFF}), true, false, Outcome::protocolError, "bad MASK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderParse p = pc::parseFrameHeader(c.input, c.finalFlag, c.compression);
        EXPECT_EQ(p.outcome, c.outcome);
        EXPECT_EQ(p.problems, c.problems);
        if (c.outcome == Outcome::complete) {
            EXPECT_EQ(p.header.opcode, c.opcode);
            EXPECT_EQ(p.header.length, c.length);
            EXPECT_EQ(p.header.headerLength, c.headerLength);
            EXPECT_EQ(p.header.fin, c.fin);
            EXPECT_EQ(p.header.rsv1, c.rsv1);
        }
    }
}

// Every prefix of a valid header asks for more; the whole header and anything after it completes.
TEST(FrameHeader, PrefixesNeedMore) {
    std::string header = bytes({0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0});
    for (size_t n = 0; n < header.size(); ++n)
        EXPECT_EQ(pc::parseFrameHeader(header.substr(0, n), true, false).outcome, Outcome::needMore) << n;
    auto p = pc::parseFrameHeader(header + "payload", true, false);
    ASSERT_EQ(p.outcome, Outcome::complete);
    EXPECT_EQ(p.header.length, 65536u);
    EXPECT_EQ(p.header.headerLength, 10u);
}

// The short way for the common header takes exactly FIN text and binary frames, unmasked, with a
// 7-bit or 16-bit length, once whole, and reads them as the general parser does between
// messages, with compression accepted or not: any other first two bytes are left to the parser.
TEST(FrameHeader, CommonHeaderAgreesWithTheParser) {
    const std::string rest = bytes({0x01, 0x02, 0, 0, 0, 0, 0, 7});  // lengths past the first two bytes
    std::string mismatches;
    auto check = [&](const std::string& input) {
        const auto b0 = static_cast<unsigned char>(input.size() > 0 ? input[0] : 0);
        const auto b1 = static_cast<unsigned char>(input.size() > 1 ? input[1] : 0);
        const size_t whole = b1 == 126 ? 4 : 2;
        const bool expected = (b0 == 0x81 || b0 == 0x82) && b1 <= 126 && input.size() >= whole;
        pc::FrameHeader h;
        const bool taken = pc::parseCommonHeader(input, h);
        bool agrees = taken == expected;
        for (bool compression : {false, true}) {
            HeaderParse p = pc::parseFrameHeader(input, true, compression);
            if (taken)
                agrees = agrees && p.outcome == Outcome::complete && p.header.fin == h.fin &&
                         p.header.rsv1 == h.rsv1 && p.header.opcode == h.opcode &&
                         p.header.length == h.length && p.header.headerLength == h.headerLength;
        }
        if (!agrees && mismatches.size() < 200) mismatches += testing::PrintToString(input) + " ";
    };
    for (int b0 = 0; b0 < 256; ++b0) {
        for (int b1 = 0; b1 < 256; ++b1) {
            const std::string input = bytes({b0, b1}) + rest;
            check(input);
            if (b0 == 0x81 || b0 == 0x82)
                for (size_t n = 0; n < 4; ++n) check(input.substr(0, n));
        }
    }
    EXPECT_EQ(mismatches, "");
}

TEST(ControlFrame, MaskedWithTheKey) {
    const std::array<unsigned char, 4> key = {0x37, 0xfa, 0x21, 0x3d};
    struct Case {
        const char* name;
        int opcode;
        std::string payload;
        std::string wire;  // empty: refused
    };
    const Case cases[] = {
        // The masked "Hello" of RFC 6455 section 5.7, sent as a ping.
        {"ping", pc::opcode::ping, "Hello", bytes({0x89, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58})},
        {"empty pong", pc::opcode::pong, "", bytes({0x8a, 0x80, 0x37, 0xfa, 0x21, 0x3d})},
        {"close with a code", pc::opcode::close, bytes({0x03, 0xe8}), bytes({0x88, 0x82, 0x37, 0xfa, 0x21, 0x3d, 0x34, 0x12})},
        {"too long for a control frame", pc::opcode::ping, std::string(126, 'x'), ""},
    };
    for (const Case& c : cases) {
        pc::ControlFrame frame = pc::encodeControlFrame(c.opcode, c.payload, key);
        EXPECT_EQ(frame.view(), c.wire) << c.name;
    }
    // The longest payload: length 125 in the second byte, every byte masked by its key byte.
    std::string longest(125, '\0');
    pc::ControlFrame frame = pc::encodeControlFrame(pc::opcode::pong, longest, key);
    ASSERT_EQ(frame.size, 2u + 4 + 125);
    EXPECT_EQ(static_cast<unsigned char>(frame.bytes[1]), 0x80 | 125);
    for (size_t i = 0; i < 125; ++i)
        ASSERT_EQ(static_cast<unsigned char>(frame.bytes[6 + i]), key[i % 4]) << i;
}

TEST(ClosePayload, BuildsCodeAndReason) {
    EXPECT_EQ(pc::closePayload(1000), bytes({0x03, 0xe8}));
    EXPECT_EQ(pc::closePayload(1002, "bad MASK"), bytes({0x03, 0xea}) + "bad MASK");
    EXPECT_EQ(pc::closePayload(pc::closeCode::noStatus), "");  // a frame without a code: no bytes
    // The reason is cut to what a control frame holds.
    EXPECT_EQ(pc::closePayload(1002, std::string(200, 'r')), bytes({0x03, 0xea}) + std::string(123, 'r'));
}

TEST(ClosePayload, ReadsCodeAndReason) {
    using CloseOutcome = pc::ClosePayload::Outcome;
    struct Case {
        std::string payload;
        CloseOutcome outcome;
        int code;
        std::string reason;
    };
    const Case cases[] = {
        {"", CloseOutcome::valid, 1005, ""},
        {bytes({0x03}), CloseOutcome::valid, 1005, ""},  // one byte is no code
        {bytes({0x03, 0xe8}), CloseOutcome::valid, 1000, ""},
        {bytes({0x03, 0xe9}) + "going", CloseOutcome::valid, 1001, "going"},
        {bytes({0x0f, 0xa0}) + "caf\xc3\xa9", CloseOutcome::valid, 4000, "caf\xc3\xa9"},
        {bytes({0x03, 0xed}), CloseOutcome::badCode, 1005, ""},  // 1005 may not be sent
        {bytes({0x03, 0xee}), CloseOutcome::badCode, 1006, ""},
        {bytes({0x03, 0xe7}), CloseOutcome::badCode, 999, ""},
        {bytes({0x13, 0x88}), CloseOutcome::badCode, 5000, ""},
        {bytes({0x03, 0xe8}) + "\xc3", CloseOutcome::invalidText, 1000, "\xc3"},
        {bytes({0x03, 0xe8}) + "\xed\xa0\x80", CloseOutcome::invalidText, 1000, "\xed\xa0\x80"},
    };
    for (const Case& c : cases) {
        pc::ClosePayload close = pc::parseClosePayload(c.payload);
        EXPECT_EQ(close.outcome, c.outcome) << testing::PrintToString(c.payload);
        EXPECT_EQ(close.code, c.code) << testing::PrintToString(c.payload);
        EXPECT_EQ(close.reason, c.reason) << testing::PrintToString(c.payload);
    }
}

TEST(CloseErrors, TextsAndAcceptedCodes) {
    const std::pair<pc::Error, std::string> texts[] = {
        {pc::closeError(1000, ""), "websocket: close 1000 (normal)"},
        {pc::closeError(1001, "bye"), "websocket: close 1001 (going away): bye"},
        {pc::closeError(4000, "bye"), "websocket: close 4000: bye"},
        {pc::closeError(1012, ""), "websocket: close 1012"},
        {pc::closeError(1005, ""), "websocket: close 1005 (no status)"},
        {pc::abnormalClosure(), "websocket: close 1006 (abnormal closure): unexpected EOF"},
    };
    for (const auto& [error, text] : texts) EXPECT_EQ(error.text, text);
    EXPECT_TRUE(pc::abnormalClosure().is(pc::ErrorKind::unexpectedEOF));
    for (int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 3000, 4999})
        EXPECT_TRUE(pc::closeCodeAccepted(code)) << code;
    for (int code : {0, 999, 1004, 1005, 1006, 1014, 1015, 1016, 2999, 5000, 65535})
        EXPECT_FALSE(pc::closeCodeAccepted(code)) << code;
}

}  // namespace
