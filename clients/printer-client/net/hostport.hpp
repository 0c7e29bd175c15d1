// Where a connection goes: a host and a port as one value, and how a port text is read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pc {

// A host (a name in its IDNA ASCII form, or an IP literal without brackets; an IPv6 zone
// kept) and a port (decimal text), from the handshake target down to the dialers and proxies.
struct HostPort {
    std::string host;
    std::string port;

    // "host:port", an IPv6 host in square brackets: "[::1]:8085".
    std::string text() const;
    // The host as it goes into a URL authority: in brackets when IPv6.
    std::string bracketedHost() const;
    // The host without an IPv6 zone ("fe80::1%eth0" -> "fe80::1"): a zone means something to
    // this machine only, not to a server, a proxy or a certificate.
    std::string hostWithoutZone() const;

    bool operator==(const HostPort&) const = default;
};

// How a port text is read. Each reader keeps its own rules; they differ on purpose:
// a URL's grammar only asks for digits, the dialer for a decimal port of at most five digits,
// and the SOCKS5 request for a number in 1..65535, a sign read as part of it.
struct PortRules {
    bool emptyAllowed = false;  // "" is a valid (absent) port
    bool signAllowed = false;   // a leading "+" or "-" is read; a negative port is out of range
    size_t maxDigits = 0;       // more digits than this are not a port (0: any count)
    bool rangeChecked = true;   // the value must lie in lowest..65535
    unsigned lowest = 0;
};

inline constexpr PortRules urlPortSyntax{.emptyAllowed = true, .rangeChecked = false};
inline constexpr PortRules dialPort{.maxDigits = 5};
inline constexpr PortRules socksPort{.signAllowed = true, .lowest = 1};

enum class PortCheck {
    valid,
    notANumber,  // not digits (after an allowed sign), empty, or too many digits
    outOfRange,  // a number, but no port under the rules
};

struct PortValue {
    PortCheck check = PortCheck::notANumber;
    unsigned value = 0;  // valid only; 0 for an allowed empty text
};

// Reads `text` as a port under `rules`.
PortValue checkPort(std::string_view text, PortRules rules);

}  // namespace pc
