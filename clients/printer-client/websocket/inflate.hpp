// permessage-deflate without context takeover: each message is one raw DEFLATE stream.
#pragma once

#include <memory>
#include <string_view>

#include "base/bytebuffer.hpp"
#include "base/error.hpp"
#include "base/wait.hpp"

namespace pc {

class Inflater {
public:
    enum class Outcome { done, overLimit, failed };
    struct Inflated {
        Outcome outcome = Outcome::done;
        Error error;  // the inflater's own text when failed
    };

    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Inflates one message's compressed payload (its frames joined, the sender's trailing
    // 00 00 FF FF stripped) into `out`, appending after what `out` holds. Starts from a fresh
    // state every time: no dictionary is carried from one message to the next. Stops with
    // overLimit as soon as the output would pass `limit` bytes, so a small input can never
    // make it allocate more than about `limit`. Inflates in steps of at most inflateStep bytes
    // and keeps the chores of `waiter` up between them: a 64 MiB message takes long on a small
    // board.
    Inflated inflateMessage(std::string_view compressed, ByteBuffer& out, size_t limit,
                            const Waiter& waiter);

    static constexpr size_t inflateStep = 1024 * 1024;

private:
    struct Stream;
    std::unique_ptr<Stream> stream_;
    bool ready_ = false;
};

}  // namespace pc
