// The byte buffer's growth, which its caller steers: doubling steps, never past what is still
// wanted nor past the ceiling.
#include "base/bytebuffer.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

// The link's ceiling for a message, 64 MiB: far above anything this test grows to.
constexpr size_t ceiling = 64u << 20;

// A frame header's length is not allocated up front: memory follows the bytes that arrive.
TEST(Read, BufferGrowsWithArrivingBytes) {
    pc::ByteBuffer b;
    auto room = b.room(60u << 20, ceiling);
    EXPECT_EQ(room.size(), 64u * 1024);
    EXPECT_EQ(b.capacity(), 64u * 1024);
    b.commit(room.size());
    room = b.room(60u << 20, ceiling);
    EXPECT_EQ(b.capacity(), 128u * 1024);  // doubles, no more
    b.commit(room.size());
    room = b.room(100, ceiling);
    EXPECT_EQ(room.size(), 100u);  // never past what is still wanted
    EXPECT_EQ(b.capacity(), 128u * 1024 + 100);
}

}  // namespace
