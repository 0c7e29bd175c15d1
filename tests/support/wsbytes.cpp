/*
 * Builds and parses the raw WebSocket bytes a scripted server exchanges with a client. Server-side
 * helpers derive Sec-WebSocket-Accept from the request head and write unmasked frames. Client-side
 * helpers measure, unmask and split masked client frames, returning any incomplete tail for the
 * next read, and decoding waits until frameSize says the whole frame is present.
 */
#include "support/wsbytes.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>

namespace pctest {

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) out += static_cast<char>(value);
    return out;
}

// Appends the RFC 6455 GUID, hashes with SHA-1 and base64-encodes the 20-byte digest into 28
// characters; `out` has room for these and the terminator that EVP_EncodeBlock writes.
std::string acceptFor(std::string_view key) {
    std::string text(key);
    text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// Matches the name case-insensitively against everything before a line's first colon, so the
// request line and names followed by a space never match; the first match wins, trimmed of spaces
// and tabs, and an absent header gives empty.
std::string headerValue(std::string_view head, std::string_view name) {
    size_t pos = 0;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(pos, end - pos);
        pos = end + 2;
        size_t colon = line.find(':');
        if (colon != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < colon; ++i)
            if (std::tolower(static_cast<unsigned char>(line[i])) !=
                std::tolower(static_cast<unsigned char>(name[i])))
                same = false;
        if (!same) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        return std::string(value);
    }
    return {};
}

std::string upgradeAnswer(std::string_view request, std::string_view extraHeaders) {
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: ";
    answer += acceptFor(headerValue(request, "Sec-WebSocket-Key"));
    answer += "\r\n";
    // Each extra header must end in CRLF; the next CRLF closes the head.
    answer += extraHeaders;
    answer += "\r\n";
    return answer;
}

std::string serverFrameHeader(uint8_t byte0, uint64_t length) {
    std::string h;
    h += static_cast<char>(byte0);
    // Length encoding, for example: 300 gives 126 then 0x01 0x2C, and 70000 gives 127 then eight
    // big-endian bytes.
    if (length < 126) {
        h += static_cast<char>(length);
    } else if (length <= 0xFFFF) {
        h += static_cast<char>(126);
        h += static_cast<char>(length >> 8);
        h += static_cast<char>(length & 0xFF);
    } else {
        h += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((length >> shift) & 0xFF);
    }
    return h;
}

std::string serverFrame(uint8_t byte0, std::string_view payload) {
    return serverFrameHeader(byte0, payload.size()) + std::string(payload);
}

std::string closePayload(uint16_t code, std::string_view reason) {
    std::string p;
    // The status code is big-endian, so 1000 gives 0x03 0xE8, followed by the reason bytes.
    p += static_cast<char>(code >> 8);
    p += static_cast<char>(code & 0xFF);
    p += reason;
    return p;
}

// Needs at least two bytes; for example, a masked frame with length byte 126 has 2 + 2 + 4 = 8
// header bytes.
size_t frameHeaderSize(std::string_view bytes) {
    auto b1 = static_cast<uint8_t>(bytes[1]);
    size_t length = b1 & 0x7F;
    size_t size = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0);
    return size + ((b1 & 0x80) ? 4 : 0);
}

std::optional<uint64_t> frameSize(std::string_view bytes) {
    if (bytes.size() < 2) return std::nullopt;
    size_t header = frameHeaderSize(bytes);
    // Returns nullopt until the whole header has arrived, since the extended length sits in it.
    if (bytes.size() < header) return std::nullopt;
    uint64_t length = static_cast<uint8_t>(bytes[1]) & 0x7F;
    if (length >= 126) {
        size_t extended = length == 126 ? 2 : 8;
        length = 0;
        for (size_t i = 0; i < extended; ++i) length = (length << 8) | static_cast<uint8_t>(bytes[2 + i]);
    }
    // A length no buffer could hold is as good as a frame that never completes.
    if (length > UINT64_MAX - header) return UINT64_MAX;
    return header + length;
}

std::optional<ClientFrame> decodeClientFrame(std::string_view bytes, size_t* used) {
    auto size = frameSize(bytes);
    // Nothing is consumed, and *used is left alone, until the whole frame is in `bytes`.
    if (!size || *size > bytes.size()) return std::nullopt;
    size_t header = frameHeaderSize(bytes);
    ClientFrame f;
    f.byte0 = static_cast<uint8_t>(bytes[0]);
    f.masked = (static_cast<uint8_t>(bytes[1]) & 0x80) != 0;
    f.length = *size - header;
    if (f.masked) f.key = std::string(bytes.substr(header - 4, 4));
    f.payload = std::string(bytes.substr(header, static_cast<size_t>(f.length)));
    if (f.masked)
        for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= f.key[i % 4];
    if (used) *used = static_cast<size_t>(*size);
    return f;
}

std::vector<ClientFrame> decodeClientFrames(std::string_view bytes, std::string_view* rest) {
    std::vector<ClientFrame> frames;
    size_t used = 0;
    while (auto f = decodeClientFrame(bytes, &used)) {
        frames.push_back(std::move(*f));
        bytes.remove_prefix(used);
    }
    // The incomplete tail, for the caller to extend with the next read.
    if (rest) *rest = bytes;
    return frames;
}

}  // namespace pctest
