#include "http/url.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/ascii.hpp"
#include "base/quote.hpp"
#include "net/hostport.hpp"
#include "net/ipliteral.hpp"

namespace pc {
namespace {

// Which part of a URL a text belongs to; each part tolerates a different set of bytes.
enum class Mode { path, host, zone, userPassword, queryComponent, fragment };

constexpr char upperHex[] = "0123456789ABCDEF";
constexpr std::string_view mask = "xxxxx";

bool isHex(char c) { return hexValue(c) >= 0; }

// The value of a digit already known to be hexadecimal.
unsigned char unhex(char c) { return static_cast<unsigned char>(hexValue(c)); }

bool isAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether byte `c` must be written as %XX in the given part.
bool shouldEscape(unsigned char c, Mode mode) {
    if (isAlnum(c)) return false;
    if (mode == Mode::host || mode == Mode::zone) {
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
            switch (mode) {
                case Mode::path: return c == '?';  // the path is handled as a whole
                case Mode::userPassword: return c == '@' || c == '/' || c == '?' || c == ':';
                case Mode::queryComponent: return true;
                case Mode::fragment: return false;
                default: break;
            }
            break;
        default:
            break;
    }
    if (mode == Mode::fragment) {
        switch (c) {
            case '!': case '(': case ')': case '*': return false;
            default: break;
        }
    }
    return true;
}

std::string escape(std::string_view s, Mode mode) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (!shouldEscape(c, mode)) {
            out += ch;
        } else if (c == ' ' && mode == Mode::queryComponent) {
            out += '+';
        } else {
            out += '%';
            out += upperHex[c >> 4];
            out += upperHex[c & 15];
        }
    }
    return out;
}

// A parse failure before it becomes text. `snippet` points into the parsed value so the
// error text can tell whether it quotes a piece of a secret.
struct Failure {
    std::string before;
    std::optional<std::string_view> snippet;
    std::string after;
};

Failure plainFailure(std::string reason) { return {std::move(reason), std::nullopt, {}}; }
Failure escapeFailure(std::string_view s) { return {"invalid URL escape ", s, {}}; }
Failure hostCharFailure(std::string_view s) { return {"invalid character ", s, " in host name"}; }
Failure portFailure(std::string_view s) { return {"invalid port ", s, " after host"}; }

template <class T>
using Parsed = std::expected<T, Failure>;

// Undoes %XX escapes (and "+" in query components), checking what the part allows.
Parsed<std::string> unescape(std::string_view s, Mode mode) {
    bool hostLike = mode == Mode::host || mode == Mode::zone;
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '%') {
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
                return std::unexpected(escapeFailure(s.substr(i, 3)));
            std::string_view three = s.substr(i, 3);
            // A host may only escape non-ASCII bytes, apart from "%25" that opens an IPv6 zone.
            if (mode == Mode::host && unhex(s[i + 1]) < 8 && three != "%25")
                return std::unexpected(escapeFailure(three));
            if (mode == Mode::zone) {
                // A zone may escape only what it could also write plainly (non-ASCII bytes
                // included, or a rendered zone would not read back), and a space.
                auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
                if (three != "%25" && v != ' ' && v < 0x80 && shouldEscape(v, Mode::host))
                    return std::unexpected(escapeFailure(three));
            }
            i += 3;
            continue;
        }
        auto c = static_cast<unsigned char>(s[i]);
        if (hostLike && c < 0x80 && shouldEscape(c, mode))
            return std::unexpected(hostCharFailure(s.substr(i, 1)));
        ++i;
    }
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
            i += 2;
        } else if (s[i] == '+' && mode == Mode::queryComponent) {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

std::optional<std::string> queryUnescape(std::string_view s) {
    auto r = unescape(s, Mode::queryComponent);
    if (!r) return std::nullopt;
    return std::move(*r);
}

// Whether `s` is written the way an escaped text of this part may be written, so that it can
// go out as it stands.
bool validEncoded(std::string_view s, Mode mode) {
    for (char ch : s) {
        switch (ch) {
            case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
            case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
                break;
            default:
                if (shouldEscape(static_cast<unsigned char>(ch), mode)) return false;
        }
    }
    return true;
}

// The written form worth keeping: `written` when it is valid and differs from what escaping
// the decoded text would give, else empty.
std::string rawForm(std::string_view written, const std::string& decoded, Mode mode) {
    if (written == escape(decoded, mode) || !validEncoded(written, mode)) return {};
    return std::string(written);
}

bool hasControlByte(std::string_view s) {
    return std::ranges::any_of(s, [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7F;
    });
}

// ":" and digits, or nothing: the port of an authority as its grammar has it.
bool validOptionalPort(std::string_view port) {
    if (port.empty()) return true;
    if (port[0] != ':') return false;
    return checkPort(port.substr(1), urlPortSyntax).check == PortCheck::valid;
}

bool validUserinfo(std::string_view s) {
    return std::ranges::all_of(s, [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        if (isAlnum(c)) return true;
        switch (c) {
            case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
            case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
            case '%': case '@':
                return true;
            default:
                return false;
        }
    });
}

struct SchemeSplit {
    std::string_view scheme;
    std::string_view rest;
};

Parsed<SchemeSplit> splitScheme(std::string_view raw) {
    for (size_t i = 0; i < raw.size(); ++i) {
        auto c = static_cast<unsigned char>(raw[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            if (i == 0) return SchemeSplit{{}, raw};
            continue;
        }
        if (c == ':') {
            if (i == 0) return std::unexpected(plainFailure("missing protocol scheme"));
            return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
        }
        return SchemeSplit{{}, raw};
    }
    return SchemeSplit{{}, raw};
}

Parsed<std::string> parseHost(std::string_view host) {
    if (host.starts_with('[')) {
        size_t close = host.rfind(']');
        if (close == std::string_view::npos)
            return std::unexpected(plainFailure("missing ']' in host"));
        std::string_view colonPort = host.substr(close + 1);
        if (!validOptionalPort(colonPort)) return std::unexpected(portFailure(colonPort));
        // "%25" opens a zone (RFC 6874), which may use escapes that the address may not.
        size_t zone = host.substr(0, close).find("%25");
        if (zone != std::string_view::npos) {
            auto address = unescape(host.substr(0, zone), Mode::host);
            if (!address) return address;
            auto zoneText = unescape(host.substr(zone, close - zone), Mode::zone);
            if (!zoneText) return zoneText;
            auto tail = unescape(host.substr(close), Mode::host);
            if (!tail) return tail;
            return *address + *zoneText + *tail;
        }
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        std::string_view colonPort = host.substr(colon);
        if (!validOptionalPort(colonPort)) return std::unexpected(portFailure(colonPort));
    }
    return unescape(host, Mode::host);
}

Parsed<void> parseAuthority(std::string_view authority, URL& url) {
    size_t at = authority.rfind('@');
    auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return std::unexpected(std::move(host.error()));
    url.host = std::move(*host);
    if (at == std::string_view::npos) return {};
    std::string_view userinfo = authority.substr(0, at);
    if (!validUserinfo(userinfo)) return std::unexpected(plainFailure("url: invalid userinfo"));
    url.hasUserInfo = true;
    size_t colon = userinfo.find(':');
    auto username = unescape(userinfo.substr(0, colon), Mode::userPassword);
    if (!username) return std::unexpected(std::move(username.error()));
    url.username = std::move(*username);
    if (colon != std::string_view::npos) {
        auto password = unescape(userinfo.substr(colon + 1), Mode::userPassword);
        if (!password) return std::unexpected(std::move(password.error()));
        url.password = std::move(*password);
        url.hasPassword = true;
    }
    return {};
}

// Everything but the fragment.
Parsed<URL> parseReference(std::string_view raw) {
    if (hasControlByte(raw))
        return std::unexpected(plainFailure("url: invalid control character in URL"));
    URL url;
    if (raw == "*") {
        url.path = "*";
        return url;
    }
    auto split = splitScheme(raw);
    if (!split) return std::unexpected(std::move(split.error()));
    url.scheme = lowerCase(split->scheme);
    std::string_view rest = split->rest;

    if (rest.ends_with('?') && std::ranges::count(rest, '?') == 1) {
        url.forceQuery = true;
        rest.remove_suffix(1);
    } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
        url.rawQuery = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }

    if (!rest.starts_with('/')) {
        // Rootless after a scheme: an opaque part (RFC 3986 section 3).
        if (!url.scheme.empty()) {
            url.opaque = rest;
            return url;
        }
        // Without a scheme, a colon in the first segment would read as a malformed scheme.
        std::string_view segment = rest.substr(0, rest.find('/'));
        if (segment.find(':') != std::string_view::npos)
            return std::unexpected(plainFailure("first path segment in URL cannot contain colon"));
    }

    if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
            rest = authority.substr(slash);
            authority = authority.substr(0, slash);
        }
        if (auto ok = parseAuthority(authority, url); !ok)
            return std::unexpected(std::move(ok.error()));
    }

    auto path = unescape(rest, Mode::path);
    if (!path) return std::unexpected(std::move(path.error()));
    url.path = std::move(*path);
    url.rawPath = rawForm(rest, url.path, Mode::path);
    return url;
}

// Byte ranges [first, second) of `text` that may hold secrets: the password of a
// "user:password@" and the values of token and branch_api_key query pieces. Each range
// covers at least what a parser would take for that secret, so a malformed value cannot
// slip a piece of the secret past the mask. `parses` says whether `text` parses as a URL.
std::vector<std::pair<size_t, size_t>> secretSpansOf(std::string_view text, bool parses) {
    std::vector<std::pair<size_t, size_t>> spans;
    if (size_t slashes = text.find("//"); slashes != std::string_view::npos) {
        size_t start = slashes + 2;
        // A text that parses has its password where the parser found it, before the first
        // "/". In one that does not, an unescaped "/" in the password may be what broke it
        // (the piece before the "/" reads as a bad port), and any "@" after that "/" may be
        // the one that ends the password, so the region runs to the end and the last "@".
        size_t end = parses ? std::min(text.find('/', start), text.size()) : text.size();
        // Neither "?" nor "#" ends the region: a password may hold them unescaped.
        size_t at = text.substr(start, end - start).rfind('@');
        if (at != std::string_view::npos) {
            at += start;
            size_t colon = text.substr(start, at - start).find(':');
            if (colon != std::string_view::npos && start + colon + 1 < at)
                spans.emplace_back(start + colon + 1, at);
        }
    }
    if (size_t q = text.find('?'); q != std::string_view::npos) {
        // A value runs to the next "&": a "#" inside it may belong to the value as written.
        for (size_t begin = q + 1; begin <= text.size();) {
            size_t end = std::min(text.find('&', begin), text.size());
            std::string_view piece = text.substr(begin, end - begin);
            if (size_t eq = piece.find('='); eq != std::string_view::npos && eq + 1 < piece.size()) {
                if (isSecretQueryKey(piece.substr(0, eq))) spans.emplace_back(begin + eq + 1, end);
            }
            begin = end + 1;
        }
    }
    std::ranges::sort(spans);
    return spans;
}

// The first `limit` bytes of `text` with every range of `spans` (sorted) shown as "xxxxx".
std::string maskedText(std::string_view text, size_t limit,
                       const std::vector<std::pair<size_t, size_t>>& spans) {
    std::string out;
    size_t i = 0;
    for (const auto& [begin, end] : spans) {
        if (begin >= limit) break;
        if (end <= i) continue;  // inside a range already masked
        if (begin > i) out.append(text.substr(i, begin - i));
        if (begin >= i) out += mask;
        i = end;
        if (i >= limit) return out;
    }
    if (i < limit) out.append(text.substr(i, limit - i));
    return out;
}

// The one form of a parse error: `parse "VALUE": REASON`, VALUE being the first `shown` bytes
// of `text`, masked, and a quoted piece of the reason masked when it comes from a secret.
Error parseError(std::string_view text, size_t shown, const Failure& f) {
    auto spans = secretSpansOf(text, false);
    std::string reason = f.before;
    if (f.snippet) {
        auto offset = static_cast<size_t>(f.snippet->data() - text.data());
        bool secret = std::ranges::any_of(spans, [&](const auto& s) {
            return offset < s.second && s.first < offset + f.snippet->size();
        });
        reason += quote(secret ? mask : *f.snippet);
    }
    reason += f.after;
    return makeError("parse " + quote(maskedText(text, shown, spans)) + ": " + reason);
}

}  // namespace

bool isSecretQueryKey(std::string_view key) {
    auto match = [](std::string_view k) { return k == "token" || k == "branch_api_key"; };
    if (match(key)) return true;
    auto decoded = queryUnescape(key);
    return decoded && match(*decoded);
}

std::string URL::hostname() const {
    std::string_view h = host;
    if (size_t colon = h.rfind(':'); colon != std::string_view::npos &&
                                     validOptionalPort(h.substr(colon)))
        h = h.substr(0, colon);
    return std::string(stripBrackets(h));
}

std::string URL::port() const {
    std::string_view h = host;
    size_t colon = h.rfind(':');
    if (colon == std::string_view::npos || !validOptionalPort(h.substr(colon))) return {};
    return std::string(h.substr(colon + 1));
}

std::string URL::escapedPath() const {
    if (!rawPath.empty() && validEncoded(rawPath, Mode::path)) {
        auto p = unescape(rawPath, Mode::path);
        if (p && *p == path) return rawPath;
    }
    if (path == "*") return "*";
    std::string escaped = escape(path, Mode::path);
    if (scheme.empty() && opaque.empty() && host.empty() && !hasUserInfo) {
        // In a relative reference a colon in the first segment would read as a scheme, so it
        // goes out escaped; the path reads back the same.
        size_t slash = std::min(escaped.find('/'), escaped.size());
        for (size_t i = 0; i < slash; ++i) {
            if (escaped[i] == ':') {
                escaped.replace(i, 1, "%3A");
                slash += 2;
            }
        }
        // Likewise a leading "//" would read as an authority.
        if (escaped.starts_with("//") && !escaped.starts_with("///")) escaped.replace(1, 1, "%2F");
    }
    return escaped;
}

std::string URL::escapedFragment() const {
    if (!rawFragment.empty() && validEncoded(rawFragment, Mode::fragment)) {
        auto f = unescape(rawFragment, Mode::fragment);
        if (f && *f == fragment) return rawFragment;
    }
    return escape(fragment, Mode::fragment);
}

std::string URL::requestTarget() const {
    std::string target = opaque;
    if (target.empty()) {
        target = escapedPath();
        if (target.empty()) target = "/";
    } else if (target.starts_with("//")) {
        target = scheme + ":" + target;
    }
    if (forceQuery || !rawQuery.empty()) {
        target += '?';
        target += rawQuery;
    }
    return target;
}

Result<URL> parseURL(std::string_view text) {
    size_t hash = text.find('#');
    std::string_view reference = text.substr(0, hash);
    auto url = parseReference(reference);
    if (!url) return fail(parseError(text, reference.size(), url.error()));
    if (hash == std::string_view::npos) return std::move(*url);
    std::string_view written = text.substr(hash + 1);
    // Only the fragment is bad: the error shows the whole value.
    if (hasControlByte(written))
        return fail(parseError(text, text.size(),
                               plainFailure("url: invalid control character in URL")));
    auto fragment = unescape(written, Mode::fragment);
    if (!fragment) return fail(parseError(text, text.size(), fragment.error()));
    url->fragment = std::move(*fragment);
    url->rawFragment = rawForm(written, url->fragment, Mode::fragment);
    url->fragmentHoldsSecret = std::ranges::any_of(secretSpansOf(text, true), [&](const auto& s) {
        return s.second > hash + 1;  // a range ending after the "#" reaches into the fragment
    });
    return std::move(*url);
}

std::string renderURL(const URL& u) {
    std::string out;
    if (!u.scheme.empty()) {
        out += u.scheme;
        out += ':';
    }
    if (!u.opaque.empty()) {
        out += u.opaque;
    } else {
        if (!u.scheme.empty() || !u.host.empty() || u.hasUserInfo) {
            if (!u.host.empty() || !u.path.empty() || u.hasUserInfo) out += "//";
            if (u.hasUserInfo) {
                out += escape(u.username, Mode::userPassword);
                if (u.hasPassword) {
                    out += ':';
                    out += escape(u.password, Mode::userPassword);
                }
                out += '@';
            }
            out += escape(u.host, Mode::host);
        }
        std::string path = u.escapedPath();
        if (!path.empty() && path[0] != '/' && !u.host.empty()) out += '/';
        out += path;
    }
    if (u.forceQuery || !u.rawQuery.empty()) {
        out += '?';
        out += u.rawQuery;
    }
    if (!u.fragment.empty()) {
        out += '#';
        out += u.escapedFragment();
    }
    return out;
}

Query parseQuery(std::string_view rawQuery) {
    Query q;
    while (!rawQuery.empty()) {
        size_t amp = rawQuery.find('&');
        std::string_view piece = rawQuery.substr(0, amp);
        rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
        if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
        size_t eq = piece.find('=');
        auto key = queryUnescape(piece.substr(0, eq));
        if (!key) continue;
        auto value = queryUnescape(eq == std::string_view::npos ? std::string_view{}
                                                                : piece.substr(eq + 1));
        if (!value) continue;
        q[std::move(*key)].push_back(std::move(*value));
    }
    return q;
}

std::string encodeQuery(const Query& q) {
    std::string out;
    for (const auto& [key, values] : q) {
        std::string escapedKey = queryEscape(key);
        for (const auto& value : values) {
            if (!out.empty()) out += '&';
            out += escapedKey;
            out += '=';
            out += queryEscape(value);
        }
    }
    return out;
}

std::string queryEscape(std::string_view s) { return escape(s, Mode::queryComponent); }

std::string redactedURL(const URL& u) {
    URL shown = u;
    if (shown.hasPassword && !shown.password.empty()) shown.password = mask;
    if (shown.fragmentHoldsSecret && !shown.fragment.empty()) {
        shown.fragment = mask;
        shown.rawFragment.clear();
    }
    // Piece by piece, so that everything but the masked values stays as it was written.
    std::string query;
    std::string_view raw = u.rawQuery;
    for (size_t begin = 0; begin <= raw.size();) {
        size_t end = std::min(raw.find('&', begin), raw.size());
        std::string_view piece = raw.substr(begin, end - begin);
        size_t eq = piece.find('=');
        if (eq != std::string_view::npos && eq + 1 < piece.size() && isSecretQueryKey(piece.substr(0, eq))) {
            query += piece.substr(0, eq + 1);
            query += mask;
        } else {
            query += piece;
        }
        if (end < raw.size()) query += '&';
        begin = end + 1;
    }
    shown.rawQuery = std::move(query);
    return renderURL(shown);
}

std::string redactURLText(std::string_view text) {
    return maskedText(text, text.size(), urlSecretSpans(text));
}

std::vector<std::pair<size_t, size_t>> urlSecretSpans(std::string_view text) {
    return secretSpansOf(text, parseURL(text).has_value());
}

}  // namespace pc
