// Inflating one permessage-deflate message on its own, outside a link: the output limit, and a
// fresh state for every message.
#include "websocket/inflate.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/bytebuffer.hpp"
#include "base/wait.hpp"
#include "support/deflated.hpp"

namespace {

TEST(Inflate, OutputBoundedByLimit) {
    pc::Inflater inflater;
    pc::ByteBuffer out;
    std::string bomb = pctest::deflatedZeros(50);
    auto r = inflater.inflateMessage(bomb, out, 1 << 20, pc::Waiter::plain());
    EXPECT_EQ(r.outcome, pc::Inflater::Outcome::overLimit);
    EXPECT_LE(out.capacity(), (1u << 20) + 1);

    // Exactly at the limit is fine; the state is fresh for the next message.
    out.clear();
    std::string z = pctest::deflatedMessage(std::string(1000, 'q'));
    r = inflater.inflateMessage(z, out, 1000, pc::Waiter::plain());
    EXPECT_EQ(r.outcome, pc::Inflater::Outcome::done);
    EXPECT_EQ(out.view(), std::string(1000, 'q'));
}

}  // namespace
