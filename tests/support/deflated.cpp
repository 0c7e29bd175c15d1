/*
 * Builds raw DEFLATE payloads with zlib, with -15 window bits so there is no zlib header or
 * checksum. Each ends in a sync flush whose final 00 00 FF FF is cut off. deflatedMessage
 * compresses one text in a single call into a buffer sized from deflateBound, while deflatedZeros
 * streams whole MiB of zeros out in 64 KiB pieces. zlib results are checked with gtest's
 * EXPECT_EQ, which reports a failure and goes on.
 */
#include "support/deflated.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/wsbytes.hpp"

namespace pctest {

std::string deflatedMessage(std::string_view text) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, text.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
    // avail_out is the room left unused, so this keeps only the bytes deflate produced.
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    // The tail is checked before it is cut, so a stream that does not end in the flush marker
    // fails the test.
    EXPECT_EQ(out.substr(out.size() - 4), bytes({0, 0, 0xff, 0xff}));
    out.resize(out.size() - 4);
    return out;
}

std::string deflatedZeros(size_t megabytes) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string zeros(1 << 20, '\0');
    std::string out;
    char buf[65536];
    for (size_t i = 0; i < megabytes; ++i) {
        z.next_in = reinterpret_cast<Bytef*>(zeros.data());
        z.avail_in = static_cast<uInt>(zeros.size());
        // Only the last MiB is flushed; the earlier ones use Z_NO_FLUSH, so all of them form one
        // stream.
        int flush = i + 1 == megabytes ? Z_SYNC_FLUSH : Z_NO_FLUSH;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            deflate(&z, flush);
            out.append(buf, sizeof buf - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    // The sync flush on the last MiB ends the stream in 00 00 FF FF, cut here without the check
    // deflatedMessage makes.
    out.resize(out.size() - 4);
    return out;
}

}  // namespace pctest
