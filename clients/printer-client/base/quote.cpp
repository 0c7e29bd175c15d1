#include "base/quote.hpp"

#include <cstdint>

namespace pc {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i] and its code point, or 0 when it is not valid.
size_t decodeUTF8(std::string_view s, size_t i, uint32_t& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    size_t n;
    uint32_t min;
    if (c < 0x80) { cp = c; return 1; }
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; min = 0x10000; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not valid UTF-8.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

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

}  // namespace pc
