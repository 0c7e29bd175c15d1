#include "http/escape.hpp"

#include "base/ascii.hpp"

namespace pc {
namespace {

constexpr char upperHex[] = "0123456789ABCDEF";

bool isHex(char c) { return hexValue(c) >= 0; }

// The value of a digit already known to be hexadecimal.
unsigned char unhex(char c) { return static_cast<unsigned char>(hexValue(c)); }

}  // namespace

bool shouldEscape(unsigned char c, URLPart part) {
    if (isLetterOrDigit(static_cast<char>(c))) return false;
    if (part == URLPart::host || part == URLPart::zone) {
        // Sub-delimiters, ":" for the port, brackets for IPv6 literals, and the few bytes left
        // that a host may carry unescaped because a host cannot use %-escapes for ASCII.
        switch (c) {
            case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
            case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
            case '"':
                return false;
            default:
                break;
        }
    }
    switch (c) {
        case '-': case '_': case '.': case '~':
            return false;
        case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
        case '@':
            switch (part) {
                case URLPart::path: return c == '?';  // the path is handled as a whole
                case URLPart::userPassword: return c == '@' || c == '/' || c == '?' || c == ':';
                case URLPart::queryComponent: return true;
                case URLPart::fragment: return false;
                default: break;
            }
            break;
        default:
            break;
    }
    if (part == URLPart::fragment) {
        switch (c) {
            case '!': case '(': case ')': case '*': return false;
            default: break;
        }
    }
    return true;
}

std::string escape(std::string_view s, URLPart part) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (!shouldEscape(c, part)) {
            out += ch;
        } else if (c == ' ' && part == URLPart::queryComponent) {
            out += '+';
        } else {
            out += '%';
            out += upperHex[c >> 4];
            out += upperHex[c & 15];
        }
    }
    return out;
}

Unescaped unescape(std::string_view s, URLPart part) {
    bool hostLike = part == URLPart::host || part == URLPart::zone;
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '%') {
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
                return std::unexpected(EscapeError{EscapeError::Kind::badEscape, s.substr(i, 3)});
            std::string_view three = s.substr(i, 3);
            // A host may only escape non-ASCII bytes, apart from "%25" that opens an IPv6 zone.
            if (part == URLPart::host && unhex(s[i + 1]) < 8 && three != "%25")
                return std::unexpected(EscapeError{EscapeError::Kind::badEscape, three});
            if (part == URLPart::zone) {
                // A zone may escape only what it could also write plainly (non-ASCII bytes
                // included, or a rendered zone would not read back), and a space.
                auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
                if (three != "%25" && v != ' ' && v < 0x80 && shouldEscape(v, URLPart::host))
                    return std::unexpected(EscapeError{EscapeError::Kind::badEscape, three});
            }
            i += 3;
            continue;
        }
        auto c = static_cast<unsigned char>(s[i]);
        if (hostLike && c < 0x80 && shouldEscape(c, part))
            return std::unexpected(EscapeError{EscapeError::Kind::badHostCharacter, s.substr(i, 1)});
        ++i;
    }
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
            i += 2;
        } else if (s[i] == '+' && part == URLPart::queryComponent) {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

bool validEncoded(std::string_view s, URLPart part) {
    for (char ch : s) {
        switch (ch) {
            case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
            case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
                break;
            default:
                if (shouldEscape(static_cast<unsigned char>(ch), part)) return false;
        }
    }
    return true;
}

std::string rawForm(std::string_view written, const std::string& decoded, URLPart part) {
    if (written == escape(decoded, part) || !validEncoded(written, part)) return {};
    return std::string(written);
}

}  // namespace pc
