// Frame headers as the server sends them: parsing only, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
// Two fixed bytes plus the 8-byte length; the server never masks, so no key.
inline constexpr size_t maxHeaderLength = 10;

inline bool isControl(int op) { return op >= 8; }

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

// Parses the header at the start of `bytes`. `finalFlag` is the FIN of the last data frame
// (true when no message is under way); `compressionAccepted` whether RSV1 is allowed. Every
// problem of the first two bytes is reported, not just the first. Does not update the final
// flag: the caller does that with the FIN of a complete data frame.
HeaderParse parseFrameHeader(std::string_view bytes, bool finalFlag, bool compressionAccepted);

}  // namespace pc
