// A 32-bit size_t (armhf) against the lengths a peer declares: past 4 GiB, a length must be
// refused as too big, never cut to its low 32 bits.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "support/memorytransport.hpp"
#include "support/wsbytes.hpp"
#include "websocket/link.hpp"

namespace {

using pctest::MemoryTransport;

// A binary frame header with the 8-byte length encoding, FIN as given.
std::string header64(bool fin, uint64_t length) {
    std::string h = pctest::bytes({fin ? 0x82 : 0x02, 127});
    for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>(length >> shift & 0xff);
    return h;
}

// The payload of the first frame the client wrote if it is a close frame, unmasked.
std::string firstClosePayload(const std::string& written) {
    if (written.size() < 6 || static_cast<unsigned char>(written[0]) != 0x88) return "<no close frame>";
    size_t n = static_cast<unsigned char>(written[1]) & 0x7f;
    if (written.size() < 6 + n) return "<short close frame>";
    std::string payload;
    for (size_t i = 0; i < n; ++i) payload += static_cast<char>(written[6 + i] ^ written[2 + i % 4]);
    return payload;
}

// A length past 4 GiB whose low 32 bits are small would, cut to a 32-bit size_t, read the
// bytes after it as a whole (small) message. It must be refused as too big, like any length
// past the message limit, before a byte of its payload is taken.
TEST(Width, FrameLengthsPastFourGiBAreRefusedNotTruncated) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    const uint64_t fourGiB = uint64_t{1} << 32;
    const Case cases[] = {
        {"2^32 + 5, then 5 bytes", header64(true, fourGiB + 5) + "hello"},
        {"exactly 2^32, which cuts to 0", header64(true, fourGiB)},
        {"2^40 + 2, then 2 bytes", header64(true, (uint64_t{1} << 40) + 2) + "hi"},
        {"2^63 - 1", header64(true, (uint64_t{1} << 63) - 1) + "x"},
        {"a continuation of 2^32 + 3 after 1000 bytes",
         pctest::serverFrame(0x02, std::string(1000, 'a')) + pctest::bytes({0x80, 127}) +
             header64(true, fourGiB + 3).substr(2) + "abc"},
    };
    for (const Case& c : cases) {
        auto transport = std::make_unique<MemoryTransport>(std::vector<std::string>{c.bytes});
        auto state = transport->state();
        pc::Link link(std::move(transport), pc::BufferedReader(), false);
        auto m = link.read();
        ASSERT_FALSE(m.has_value()) << c.what << ": read a message of " << m->payload.size() << " bytes";
        EXPECT_EQ(m.error().text, "websocket: read limit exceeded") << c.what;
        EXPECT_EQ(firstClosePayload(MemoryTransport::snapshot(*state).written), pctest::bytes({0x03, 0xf1}))
            << c.what << ": close 1009";
    }
}

}  // namespace
