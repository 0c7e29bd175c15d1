#include "base/quote.hpp"

#include <cstdint>

#include "base/utf8.hpp"

namespace pc {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Printable as far as a log reader is concerned: not a C1 control, not a format or
// separator character that would hide or move text.
bool printable(uint32_t cp) {
    if (cp < 0xA0) return false;
    if (cp == 0xAD) return false;                      // soft hyphen
    if (cp >= 0x200B && cp <= 0x200F) return false;    // zero-width and direction marks
    if (cp >= 0x2028 && cp <= 0x202E) return false;    // separators, embeddings
    if (cp >= 0x2060 && cp <= 0x206F) return false;
    if (cp == 0xFEFF) return false;
    if ((cp & 0xFFFE) == 0xFFFE) return false;         // non-characters
    if (cp >= 0xE000 && cp <= 0xF8FF) return false;    // private use
    if (cp >= 0xF0000) return false;
    return true;
}

// Length of the piece of quote()'s output that starts at q[i]: one escape sequence or one
// UTF-8 character (quote() writes only valid UTF-8).
size_t quotedPieceLength(std::string_view q, size_t i) {
    unsigned char c = static_cast<unsigned char>(q[i]);
    if (c == '\\' && i + 1 < q.size()) {
        switch (q[i + 1]) {
            case 'x': return 4;
            case 'u': return 6;
            case 'U': return 10;
            default: return 2;
        }
    }
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) return 2;
    if ((c & 0xF0) == 0xE0) return 3;
    return 4;
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F) {
            if (c == '"' || c == '\\') out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            switch (c) {
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                default:
                    out += "\\x";
                    out += hexDigits[c >> 4];
                    out += hexDigits[c & 0xF];
            }
            ++i;
            continue;
        }
        uint32_t cp = 0;
        size_t n = decodeUTF8(s, i, cp);
        if (n == 0) {
            out += "\\x";
            out += hexDigits[c >> 4];
            out += hexDigits[c & 0xF];
            ++i;
            continue;
        }
        if (printable(cp)) {
            out.append(s.substr(i, n));
        } else if (cp < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += hexDigits[(cp >> shift) & 0xF];
        } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out += hexDigits[(cp >> shift) & 0xF];
        }
        i += n;
    }
    out += '"';
    return out;
}

std::string quoteWithin(std::string_view text, size_t limit, bool plainAllowed) {
    std::string quoted = quote(text);
    bool plain = quoted.size() == text.size() + 2 && quoted.compare(1, text.size(), text) == 0;
    if (plainAllowed && plain && text.size() <= limit) return std::string(text);
    if (quoted.size() <= limit) return quoted;
    constexpr std::string_view cutMark = "...\"";
    // Room for the opening quote and the mark at least, whatever the limit.
    size_t keep = limit > cutMark.size() ? limit - cutMark.size() : 1;
    size_t end = 1;  // after the opening quote
    while (end < quoted.size() - 1) {
        size_t n = quotedPieceLength(quoted, end);
        if (end + n > keep) break;
        end += n;
    }
    quoted.resize(end);
    quoted += cutMark;
    return quoted;
}

}  // namespace pc
