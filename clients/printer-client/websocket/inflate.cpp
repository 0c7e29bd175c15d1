#include "websocket/inflate.hpp"

#include <zlib.h>

#include <climits>

namespace pc {

struct Inflater::Stream {
    z_stream z{};
};

Inflater::Inflater() : stream_(std::make_unique<Stream>()) {
    // Negative window bits: raw DEFLATE, no zlib header or trailer.
    ready_ = inflateInit2(&stream_->z, -MAX_WBITS) == Z_OK;
}

Inflater::~Inflater() {
    if (ready_) inflateEnd(&stream_->z);
}

Inflater::Inflated Inflater::inflateMessage(std::string_view compressed, ByteBuffer& out, size_t limit,
                                            const Waiter& waiter) {
    if (!ready_) return {Outcome::failed, makeError("inflate: cannot set up the inflater")};
    z_stream& z = stream_->z;
    inflateReset(&z);

    // The sender stripped 00 00 FF FF from its sync flush; put it back, then close the
    // stream with an empty final stored block so a complete message ends it.
    static constexpr unsigned char tail[] = {0x00, 0x00, 0xff, 0xff, 0x01, 0x00, 0x00, 0xff, 0xff};
    const std::string_view inputs[] = {compressed,
                                       {reinterpret_cast<const char*>(tail), sizeof tail}};
    // One byte beyond the limit tells "exactly at the limit" from "past it".
    size_t ceiling = limit + 1;

    for (std::string_view input : inputs) {
        while (!input.empty()) {
            // zlib counts input in uInt.
            size_t chunk = input.size() < UINT_MAX ? input.size() : UINT_MAX;
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
            z.avail_in = static_cast<uInt>(chunk);
            while (z.avail_in > 0) {
                std::span<char> room = out.room(ceiling - out.size(), ceiling);
                if (room.empty()) {
                    if (out.size() >= ceiling) return {Outcome::overLimit, {}};
                    return {Outcome::failed, makeError("inflate: out of memory")};
                }
                size_t roomSize = room.size() < inflateStep ? room.size() : inflateStep;
                z.next_out = reinterpret_cast<Bytef*>(room.data());
                z.avail_out = static_cast<uInt>(roomSize);
                int rc = inflate(&z, Z_SYNC_FLUSH);
                out.commit(roomSize - z.avail_out);
                waiter.keepUp();
                if (out.size() > limit) return {Outcome::overLimit, {}};
                if (rc == Z_STREAM_END) return {};
                if (rc == Z_BUF_ERROR) continue;  // no progress possible with this room: grow it
                if (rc != Z_OK)
                    return {Outcome::failed, makeError(z.msg ? z.msg : "inflate: corrupt input")};
            }
            size_t used = chunk;
            input.remove_prefix(used);
        }
    }
    // Every byte, tail included, went in and the final block never ended.
    return {Outcome::failed, unexpectedEOF()};
}

}  // namespace pc
