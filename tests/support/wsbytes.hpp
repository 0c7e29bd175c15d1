// WebSocket bytes as a server sees them, for tests and fuzz harnesses alike: the opening
// handshake's answer, server frames to send, client frames to take apart. Pure functions of
// their arguments; no sockets and no GoogleTest, so a fuzz harness can link them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pctest {

// Bytes given by their values (0 to 255 each): bytes({0x81, 5}) is a frame header.
std::string bytes(std::initializer_list<int> values);

// Sec-WebSocket-Accept value for a key.
std::string acceptFor(std::string_view key);
// The value of a header in an HTTP head (first match, name in any case), or empty.
std::string headerValue(std::string_view head, std::string_view name);
// A valid 101 answer for the request head `request`, with extra header lines if any.
std::string upgradeAnswer(std::string_view request, std::string_view extraHeaders = {});

// An unmasked server frame: byte 0 as given, the shortest length form, the payload.
std::string serverFrame(uint8_t byte0, std::string_view payload);
// The header alone of such a frame with a payload of `length` bytes (which need not exist).
std::string serverFrameHeader(uint8_t byte0, uint64_t length);
// A close frame's payload: the code in two bytes, then the reason.
std::string closePayload(uint16_t code, std::string_view reason = {});

struct ClientFrame {
    uint8_t byte0 = 0;
    bool masked = false;
    uint64_t length = 0;   // as the header gives it, before any check
    std::string key;       // the 4 masking bytes, empty when unmasked
    std::string payload;   // unmasked
};

// Bytes the header of a frame takes, known from its first two bytes (`bytes` holds at least
// those): 2, plus the extended length, plus the masking key.
size_t frameHeaderSize(std::string_view bytes);
// Bytes the whole frame at the front of `bytes` takes (header and payload), or nullopt while
// its header is not all there.
std::optional<uint64_t> frameSize(std::string_view bytes);

// Takes the frame at the front of `bytes` apart and unmasks it; nullopt while it is not all
// there. `used` (when given) gets its size.
std::optional<ClientFrame> decodeClientFrame(std::string_view bytes, size_t* used = nullptr);

// Every whole frame in `bytes`, in order; `rest` (when given) gets the bytes after the last
// one (a cut frame).
std::vector<ClientFrame> decodeClientFrames(std::string_view bytes, std::string_view* rest = nullptr);

}  // namespace pctest
