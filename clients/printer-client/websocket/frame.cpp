/*
 * Encodes and decodes WebSocket frames without doing I/O. parseFrameHeader checks the first two
 * bytes of a server frame against the message state the caller keeps, and collects every problem
 * before it reads any extended length. encodeControlFrame builds the masked frames the client
 * sends; closePayload fills their close body and parseClosePayload reads the server's. The error
 * builders all go through websocketError and its "websocket: " prefix.
 */
#include "websocket/frame.hpp"

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace pc {

namespace {

// Joins problems with ", " so that one protocol error text lists them all in the order they were
// checked.
void addProblem(std::string& problems, std::string_view problem) {
    if (!problems.empty()) problems += ", ";
    problems += problem;
}

}  // namespace

std::string_view closeCodeName(int code) {
    switch (code) {
        case 1000: return "normal";
        case 1001: return "going away";
        case 1002: return "protocol error";
        case 1003: return "unsupported data";
        case 1005: return "no status";
        case 1006: return "abnormal closure";
        case 1007: return "invalid payload data";
        case 1008: return "policy violation";
        case 1009: return "message too big";
        case 1010: return "mandatory extension missing";
        case 1011: return "internal server error";
        case 1015: return "TLS handshake error";
        default: return {};
    }
}

// Accepts the whole 3000–4999 range and, below it, only the listed codes, so 1005, 1006 and 1015
// are refused even though closeCodeName names them.
bool closeCodeAccepted(int code) {
    if (code >= 3000 && code <= 4999) return true;
    switch (code) {
        case 1000: case 1001: case 1002: case 1003: case 1007: case 1008:
        case 1009: case 1010: case 1011: case 1012: case 1013:
            return true;
        default:
            return false;
    }
}

Error websocketError(std::string_view message, ErrorKind kind) {
    std::string text = "websocket: ";
    text += message;
    return makeError(std::move(text), kind);
}

// closeError(1000, "bye") gives "websocket: close 1000 (normal): bye"; code 4000 with no text
// gives "websocket: close 4000".
Error closeError(int code, std::string_view closeText) {
    std::string text = "close " + std::to_string(code);
    if (auto name = closeCodeName(code); !name.empty()) {
        text += " (";
        text += name;
        text += ')';
    }
    if (!closeText.empty()) {
        text += ": ";
        text += closeText;
    }
    return websocketError(text);
}

// Keeps the EOF error's text but gives the result the unexpectedEOF kind.
Error abnormalClosure() {
    Error e = closeError(closeCode::abnormalClosure, unexpectedEOF().text);
    e.kind = ErrorKind::unexpectedEOF;
    return e;
}

HeaderParse parseFrameHeader(std::string_view bytes, bool finalFlag, bool compressionAccepted) {
    HeaderParse parse;
    // Fewer than two bytes leaves the outcome at needMore.
    if (bytes.size() < 2) return parse;

    auto b0 = static_cast<unsigned char>(bytes[0]);
    auto b1 = static_cast<unsigned char>(bytes[1]);
    FrameHeader& h = parse.header;
    h.fin = b0 & 0x80;
    h.rsv1 = b0 & 0x40;
    h.opcode = b0 & 0x0f;
    bool masked = b1 & 0x80;
    unsigned length7 = b1 & 0x7f;

    std::string& problems = parse.problems;
    // RSV1 passes only when compression was negotiated; RSV2 and RSV3 never pass.
    if (h.rsv1 && !compressionAccepted) addProblem(problems, "RSV1 set");
    if (b0 & 0x20) addProblem(problems, "RSV2 set");
    if (b0 & 0x10) addProblem(problems, "RSV3 set");
    switch (h.opcode) {
        case opcode::close:
        case opcode::ping:
        case opcode::pong:
            if (length7 > maxControlPayload) addProblem(problems, "len > 125 for control");
            if (!h.fin) addProblem(problems, "FIN not set on control");
            break;
        case opcode::text:
        case opcode::binary:
            if (!finalFlag) addProblem(problems, "data before FIN");
            break;
        case opcode::continuation:
            if (finalFlag) addProblem(problems, "continuation after FIN");
            break;
        default:
            addProblem(problems, "bad opcode " + std::to_string(h.opcode));
            break;
    }
    if (masked) addProblem(problems, "bad MASK");
    if (!problems.empty()) {
        parse.outcome = HeaderParse::Outcome::protocolError;
        return parse;
    }

    // The extended length is read only once the first two bytes pass: 126 adds two bytes and 127
    // adds eight, so headerLength is 2, 4 or 10.
    size_t extra = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
    h.headerLength = 2 + extra;
    if (bytes.size() < h.headerLength) return parse;
    if (extra == 0) {
        h.length = length7;
    } else {
        // Longer encodings than needed are accepted, as the sender's choice.
        uint64_t length = 0;
        // Big-endian: the bytes 01 00 after 126 give a length of 256.
        for (size_t i = 0; i < extra; ++i) length = length << 8 | static_cast<unsigned char>(bytes[2 + i]);
        // A length with its top bit set is reported as tooLong, not as a protocol error.
        if (length >> 63) {
            parse.outcome = HeaderParse::Outcome::tooLong;
            return parse;
        }
        h.length = length;
    }
    parse.outcome = HeaderParse::Outcome::complete;
    return parse;
}

ControlFrame encodeControlFrame(int op, std::string_view payload, const std::array<unsigned char, 4>& key) {
    ControlFrame frame;
    if (payload.size() > maxControlPayload) return frame;
    auto* out = reinterpret_cast<unsigned char*>(frame.bytes.data());
    out[0] = static_cast<unsigned char>(0x80 | op);
    // A payload of at most 125 bytes fits the 7-bit length, and 0x80 marks the frame masked.
    out[1] = static_cast<unsigned char>(0x80 | payload.size());
    for (size_t i = 0; i < 4; ++i) out[2 + i] = key[i];
    // Payload byte i is XORed with key[i % 4], so the fifth byte uses key[0] again.
    for (size_t i = 0; i < payload.size(); ++i)
        out[6 + i] = static_cast<unsigned char>(payload[i]) ^ key[i % 4];
    frame.size = 6 + payload.size();
    return frame;
}

std::string closePayload(int code, std::string_view reason) {
    // A close frame for noStatus has an empty body.
    if (code == closeCode::noStatus) return {};
    std::string payload;
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xff);
    // At most 123 bytes of the reason are kept, so that the code and the reason together stay
    // within the 125-byte limit.
    payload += reason.substr(0, maxControlPayload - 2);
    return payload;
}

ClosePayload parseClosePayload(std::string_view payload) {
    ClosePayload close;
    // A payload of zero or one byte keeps the default noStatus, an empty reason and a valid
    // outcome.
    if (payload.size() < 2) return close;
    close.code = static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]);
    close.reason = payload.substr(2);
    // The code is checked before the text, so badCode is reported when both are wrong.
    if (!closeCodeAccepted(close.code))
        close.outcome = ClosePayload::Outcome::badCode;
    else if (!validUTF8(close.reason))
        close.outcome = ClosePayload::Outcome::invalidText;
    return close;
}

}  // namespace pc
