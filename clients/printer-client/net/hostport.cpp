/*
 * Formats a HostPort as text and reads a port text under the caller's PortRules: checkPort strips
 * an allowed sign, checks the digit count, sums the digits with a clamp, then applies the range
 * only when the rules ask for it.
 */
#include "net/hostport.hpp"

#include <cstdint>

#include "base/ascii.hpp"

namespace pc {

std::string HostPort::bracketedHost() const {
    // Only an IPv6 literal holds a colon, so one colon alone decides the brackets.
    if (host.find(':') == std::string::npos) return host;
    return "[" + host + "]";
}

std::string HostPort::text() const { return bracketedHost() + ":" + port; }

std::string HostPort::hostWithoutZone() const { return host.substr(0, host.find('%')); }

PortValue checkPort(std::string_view text, PortRules rules) {
    if (text.empty()) return {rules.emptyAllowed ? PortCheck::valid : PortCheck::notANumber, 0};
    std::string_view digits = text;
    bool negative = false;
    if (rules.signAllowed && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || (rules.maxDigits != 0 && digits.size() > rules.maxDigits))
        return {PortCheck::notANumber, 0};
    uint64_t value = 0;
    for (char c : digits) {
        if (!isDigit(c)) return {PortCheck::notANumber, 0};
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Past any port but still countable: the number itself is fine, only its range is not.
        if (value > 0xffffffffULL) value = 0xffffffffULL;
    }
    if (!rules.rangeChecked) return {PortCheck::valid, 0};
    // Under socksPort both "-5" and "0" end here as outOfRange; under dialPort "123456" already
    // failed the five-digit count above.
    if (negative || value < rules.lowest || value > 65535) return {PortCheck::outOfRange, 0};
    return {PortCheck::valid, static_cast<unsigned>(value)};
}

}  // namespace pc
