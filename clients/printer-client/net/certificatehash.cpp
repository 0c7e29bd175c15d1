#include "net/certificatehash.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstddef>

namespace pc {
namespace {

// One DER element at the front of `in`:
//   | tag (1) | length: 0LLLLLLL, or 1NNNNNNN then N (1..3) bytes big-endian | contents |
// Sets `tag`, `whole` (tag to end of contents) and `contents`; false when `in` holds none.
bool derElement(std::span<const unsigned char> in, unsigned char& tag, std::span<const unsigned char>& whole,
                std::span<const unsigned char>& contents) {
    if (in.size() < 2) return false;
    tag = in[0];
    size_t length = in[1];
    size_t header = 2;
    if (length & 0x80) {
        size_t count = length & 0x7f;
        // A certificate of 16 MiB or more is no certificate; 0 is BER's indefinite length.
        if (count == 0 || count > 3 || in.size() - header < count) return false;
        length = 0;
        for (size_t i = 0; i < count; ++i) length = length << 8 | in[header + i];
        header += count;
    }
    if (in.size() - header < length) return false;
    whole = in.first(header + length);
    contents = in.subspan(header, length);
    return true;
}

}  // namespace

std::optional<unsigned long> hashOfLinkName(std::string_view name) {
    if (name.size() < 10 || name[8] != '.') return std::nullopt;
    unsigned long hash = 0;
    for (size_t i = 0; i < 8; ++i) {
        char c = name[i];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return std::nullopt;
        hash = hash << 4 | static_cast<unsigned long>(digit);
    }
    for (size_t i = 9; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
    return hash;
}

std::span<const unsigned char> subjectOf(std::span<const unsigned char> der) {
    unsigned char tag = 0;
    std::span<const unsigned char> whole, certificate, tbs, element;
    if (!derElement(der, tag, whole, certificate) || tag != 0x30) return {};
    if (!derElement(certificate, tag, whole, tbs) || tag != 0x30) return {};
    std::span<const unsigned char> rest = tbs;
    if (!derElement(rest, tag, whole, element)) return {};
    // The version is there unless it is v1.
    int before = tag == 0xa0 ? 5 : 4;  // [version,] serial, signature, issuer, validity
    for (int i = 0; i < before; ++i) {
        rest = rest.subspan(whole.size());
        if (!derElement(rest, tag, whole, element)) return {};
    }
    if (tag != 0x30) return {};
    return whole;
}

std::optional<unsigned long> subjectHashOf(std::span<const unsigned char> der) {
    std::span<const unsigned char> subject = subjectOf(der);
    if (subject.empty()) return std::nullopt;
    const unsigned char* at = subject.data();
    X509_NAME* name = d2i_X509_NAME(nullptr, &at, static_cast<long>(subject.size()));
    if (!name) {
        ERR_clear_error();
        return std::nullopt;
    }
    int ok = 0;
    unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    X509_NAME_free(name);
    ERR_clear_error();
    if (!ok) return std::nullopt;
    return hash;
}

}  // namespace pc
