// Subject hashes as hashed certificate directories use them, read from a link's name and from a
// DER certificate without decoding the certificate. Pure: no I/O.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace pc {

// The hash of "HASH.N", the name `openssl rehash` gives its links: eight lowercase hex digits
// of the subject hash, a dot, a decimal sequence number. OpenSSL's directory lookup opens
// exactly these. Nothing for any other name.
std::optional<unsigned long> hashOfLinkName(std::string_view name);

// The whole encoding of the subject Name of the DER certificate at the front of `der`, found
// by walking the lengths of the elements before it; empty when the bytes hold none.
//   Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL, serial,
//                              signature, issuer, validity, subject, ... }, ... }
std::span<const unsigned char> subjectOf(std::span<const unsigned char> der);

// The subject hash of the DER certificate at the front of `der`, as X509_subject_name_hash
// gives it for the decoded certificate, without decoding more than the subject: decoding a
// whole certificate (its key above all) is what made reading a trust store slow.
std::optional<unsigned long> subjectHashOf(std::span<const unsigned char> der);

}  // namespace pc
