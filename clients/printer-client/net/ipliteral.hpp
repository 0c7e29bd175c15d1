// IP address literals as written in host names, NO_PROXY entries and SOCKS5 requests.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace pc {

// An address in 16-byte form; IPv4 is kept as its IPv4-mapped IPv6 form (::ffff:a.b.c.d), so
// both spellings of one address compare equal.
using IPBytes = std::array<unsigned char, 16>;

// The address `text` spells: dotted IPv4 or IPv6 text, no brackets, no zone. nullopt for
// anything else, host names included.
std::optional<IPBytes> parseIPLiteral(std::string_view text);

// Whether `text` is an IPv4 or IPv6 literal (no brackets, no zone).
inline bool isIPLiteral(std::string_view text) { return parseIPLiteral(text).has_value(); }

// Whether `ip` is an IPv4 address (held in its mapped form).
bool isMappedIPv4(const IPBytes& ip);

// `host` without the square brackets around it, when it has both; else as it is.
std::string_view stripBrackets(std::string_view host);

}  // namespace pc
