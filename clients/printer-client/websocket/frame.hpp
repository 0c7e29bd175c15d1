// The frame codec: headers as the server sends them, the control frames the client sends,
// close payloads. No I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace pc {

//  byte 0            byte 1            then
//  +-+-+-+-+-------+ +-+-------------+ +------------------------------+
//  |F|R|R|R|opcode | |M| length7     | | 2-byte length (length7=126)  |
//  |I|S|S|S|  (4)  | |A|   (7)       | | 8-byte length (length7=127)  |
//  |N|1|2|3|       | |S|             | | big-endian                   |
//  +-+-+-+-+-------+ +-+-------------+ +------------------------------+
namespace opcode {
inline constexpr int continuation = 0;
inline constexpr int text = 1;
inline constexpr int binary = 2;
inline constexpr int close = 8;
inline constexpr int ping = 9;
inline constexpr int pong = 10;
}  // namespace opcode

inline constexpr size_t maxControlPayload = 125;

inline bool isControl(int op) { return op >= 8; }

// Close codes the link itself sends or reports.
namespace closeCode {
inline constexpr int protocolError = 1002;
inline constexpr int noStatus = 1005;  // a close frame without a code; never sent as a code
inline constexpr int abnormalClosure = 1006;  // a stream that ended without a close frame
inline constexpr int messageTooBig = 1009;
}  // namespace closeCode

// Name of a close code as the close error text shows it, or empty when the code has none.
std::string_view closeCodeName(int code);

// Whether a close frame received from the server may carry `code`.
bool closeCodeAccepted(int code);

// "websocket: " + message: the link's own errors.
Error websocketError(std::string_view message, ErrorKind kind = ErrorKind::other);

// Close error: "websocket: close <code>[ (<name>)][: <text>]".
Error closeError(int code, std::string_view closeText);

// The stream ended before a close frame: the close error of code 1006, "unexpected EOF"
// (ErrorKind::unexpectedEOF).
Error abnormalClosure();

struct FrameHeader {
    bool fin = false;
    bool rsv1 = false;
    int opcode = 0;
    uint64_t length = 0;
    size_t headerLength = 0;  // bytes the header takes on the wire
};

struct HeaderParse {
    enum class Outcome {
        complete,       // header is valid and whole
        needMore,       // the bytes end before the header does
        protocolError,  // `problems` lists what is wrong with the first two bytes
        tooLong,        // 8-byte length with its top bit set
    };
    Outcome outcome = Outcome::needMore;
    FrameHeader header;
    std::string problems;  // joined by ", ", in the order they are checked
};

// The header nearly every frame has, read without the general parser: FIN, no RSV bit, text or
// binary, unmasked, a 7-bit or 16-bit length. Takes only a header that parseFrameHeader would
// take as it is between messages (so the caller must have no message under way), whole in
// `bytes`, and fills `h` from it; anything else, valid or not, is left to parseFrameHeader,
// which alone reports problems. A 16-bit length never passes the message limit.
inline bool parseCommonHeader(std::string_view bytes, FrameHeader& h) {
    if (bytes.size() < 2) return false;
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    if (b0 != (0x80 | opcode::text) && b0 != (0x80 | opcode::binary)) return false;
    h.fin = true;
    h.rsv1 = false;
    h.opcode = b0 & 0x0f;
    // Below 126 the mask bit is clear and the length is the byte itself.
    if (b1 < 126) {
        h.length = b1;
        h.headerLength = 2;
        return true;
    }
    if (b1 != 126 || bytes.size() < 4) return false;
    const unsigned high = static_cast<unsigned char>(bytes[2]);
    const unsigned low = static_cast<unsigned char>(bytes[3]);
    h.length = high << 8 | low;
    h.headerLength = 4;
    return true;
}

// Parses the header at the start of `bytes`. `lastDataFrameFinal` is the FIN of the last data frame
// (true when no message is under way); `compressionAccepted` whether RSV1 is allowed. Every
// problem of the first two bytes is reported, not just the first. Does not update the final
// flag: the caller does that with the FIN of a complete data frame.
HeaderParse parseFrameHeader(std::string_view bytes, bool lastDataFrameFinal, bool compressionAccepted);

// A control frame as the client sends it: FIN set, the mask bit set, the payload masked with
// `key`.
//   0x80|op | 0x80|len | key (4) | payload[i] ^ key[i % 4]
struct ControlFrame {
    std::array<char, 2 + 4 + maxControlPayload> bytes{};
    size_t size = 0;
    std::string_view view() const { return {bytes.data(), size}; }
};

// Encodes a control frame of opcode `op`; an empty frame (size 0) when `payload` is longer
// than maxControlPayload.
ControlFrame encodeControlFrame(int op, std::string_view payload, const std::array<unsigned char, 4>& key);

// The payload of a close frame the client sends: the code in two bytes, big-endian, then as
// much of `reason` as fits in a control frame. No bytes at all for closeCode::noStatus.
std::string closePayload(int code, std::string_view reason = {});

// A close frame's payload as the server sent it.
struct ClosePayload {
    enum class Outcome {
        valid,
        badCode,      // a code a server may not send (closeCodeAccepted)
        invalidText,  // the reason is not valid UTF-8
    };
    Outcome outcome = Outcome::valid;
    int code = closeCode::noStatus;  // noStatus when the payload is shorter than a code
    std::string_view reason;         // points into the payload
};

// Reads a close payload: a code and a UTF-8 reason, or nothing (a single byte counts as
// nothing).
ClosePayload parseClosePayload(std::string_view payload);

}  // namespace pc
