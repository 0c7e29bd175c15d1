// The frame reader on an arbitrary byte stream over the in-memory transport, with compression
// accepted and not. Properties: no message past the message limit, every error one of the
// known forms, and everything the link writes is a masked control frame, a close frame last.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzzsupport.hpp"
#include "support/memorytransport.hpp"
#include "support/wsbytes.hpp"
#include "websocket/link.hpp"

using pcfuzz::printable;

namespace {

// Texts an inflater may end a compressed message with (zlib's own, and ours).
bool inflaterText(const std::string& t) {
    return t == "unexpected EOF" || t.starts_with("inflate: ") || t.starts_with("invalid ") ||
           t.starts_with("incorrect ") || t == "too many length or distance symbols" ||
           t == "unknown compression method" || t == "header crc mismatch";
}

bool knownReadError(const std::string& t) {
    return t.starts_with("websocket: ") || inflaterText(t);
}

// Client frames: final, masked, control (pong or close), short; nothing after a close frame.
void checkWritten(std::string_view w) {
    std::string_view cut;
    bool closed = false;
    for (const auto& f : pctest::decodeClientFrames(w, &cut)) {
        FUZZ_CHECK(!closed, "a frame written after the close frame");
        int op = f.byte0 & 0x0f;
        FUZZ_CHECK(f.byte0 == (0x80 | op) && (op == 8 || op == 10), "frame byte 0x%02x written", f.byte0);
        FUZZ_CHECK(f.masked, "unmasked frame written");
        FUZZ_CHECK(f.length <= 125, "frame length %llu written", static_cast<unsigned long long>(f.length));
        if (op == 8) closed = true;
    }
    FUZZ_CHECK(cut.empty(), "cut frame written: %s", printable(cut).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pcfuzz::FuzzInput in(data, size);
    uint8_t mode = in.byte();
    pctest::MemoryTransportOptions options;
    if (mode & 2) options.readSizes = {1};
    auto transport = std::make_unique<pctest::MemoryTransport>(
        std::vector<std::string>{std::string(in.rest())}, options);
    auto state = transport->state();
    {
        pc::Link link(std::move(transport), pc::BufferedReader(), mode & 1);
        // Every message costs at least two input bytes, so this ends every input.
        for (size_t i = 0; i <= size; ++i) {
            auto message = link.read();
            if (!message) {
                FUZZ_CHECK(knownReadError(message.error().text), "read error %s",
                           printable(message.error().text).c_str());
                auto again = link.read();
                FUZZ_CHECK(!again && again.error().text == message.error().text,
                           "a finished link read again");
                break;
            }
            FUZZ_CHECK(message->payload.size() <= pc::messageLimit, "message of %zu bytes",
                       message->payload.size());
        }
    }
    FUZZ_CHECK(state->closed, "link not closed");
    checkWritten(state->written);
    return 0;
}
