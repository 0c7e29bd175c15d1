// The subject of a DER certificate found by walking its lengths, and the hash of a hashed
// link's name, on arbitrary bytes. Properties: the subject found lies inside the input and is
// a SEQUENCE; where OpenSSL decodes the same bytes as a certificate, the walk finds the subject
// hash OpenSSL gives; a name read as a link's hash is "HASH.N" with that hash.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "fuzzsupport.hpp"
#include "net/certificatehash.hpp"

using pcfuzz::printable;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const unsigned char> der(data, size);
    std::span<const unsigned char> subject = pc::subjectOf(der);
    if (!subject.empty()) {
        FUZZ_CHECK(subject.data() >= der.data() && subject.data() + subject.size() <= der.data() + der.size(),
                   "subject outside the input");
        FUZZ_CHECK(subject[0] == 0x30, "subject is not a SEQUENCE");
    }
    auto hash = pc::subjectHashOf(der);
    FUZZ_CHECK(!hash || !subject.empty(), "a hash without a subject");

    const unsigned char* at = der.data();
    if (X509* cert = d2i_X509(nullptr, &at, static_cast<long>(der.size()))) {
        unsigned long expected = X509_subject_name_hash(cert);
        FUZZ_CHECK(!hash || *hash == expected, "walked hash %08lx, decoded %08lx", *hash, expected);
        X509_free(cert);
    }
    ERR_clear_error();

    std::string_view name(reinterpret_cast<const char*>(data), size);
    if (auto linked = pc::hashOfLinkName(name)) {
        char head[16];
        std::snprintf(head, sizeof head, "%08lx.", *linked);
        FUZZ_CHECK(name.starts_with(head) && name.size() > 9 &&
                       name.substr(9).find_first_not_of("0123456789") == std::string_view::npos,
                   "%s read as the hash %08lx", printable(name).c_str(), *linked);
    }
    return 0;
}
