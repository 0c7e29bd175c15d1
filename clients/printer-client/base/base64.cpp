/*
 * Encodes bytes as padded base64: each full group of three bytes becomes four letters, and a tail
 * of one or two bytes is padded with '=' to four.
 */
#include "base/base64.hpp"

namespace pc {

std::string base64(std::span<const unsigned char> data) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four letters per started three-byte group: 5 bytes reserve 4 * ((5 + 2) / 3) = 8.
    out.reserve(4 * ((data.size() + 2) / 3));
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // Three bytes make 24 bits, cut into four 6-bit alphabet indices from the top.
        uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    size_t left = data.size() - i;
    if (left > 0) {
        // Missing bytes read as zero; one leftover byte yields two letters and "==", two yield
        // three letters and "=".
        uint32_t v = uint32_t{data[i]} << 16 | (left == 2 ? uint32_t{data[i + 1]} << 8 : 0);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += left == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string base64(std::string_view data) {
    return base64(std::span(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
}

}  // namespace pc
