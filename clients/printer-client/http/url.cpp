/*
 * Parses URL text into a URL and answers host and port questions about one. parseURL cuts the text
 * at the first '#' and hands the part before it to parseReference. That function checks for
 * control bytes, then splits off scheme, query, authority and path in that order, unescaping each.
 * parseURL then unescapes the fragment. Each refusal is kept as a Failure until parseError turns
 * it into text; because parseError measures the snippet's offset from the start of the text, a
 * snippet must view bytes of that same text. hostname() and port() work again from the host string
 * as written, with its optional brackets and ":port".
 */
#include "http/url.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/ascii.hpp"
#include "base/quote.hpp"
#include "http/escape.hpp"
#include "http/secrets.hpp"
#include "net/hostport.hpp"
#include "net/ipliteral.hpp"

namespace pc {
namespace {

// A parse failure before it becomes text. `snippet` points into the parsed value so the
// error text can tell whether it quotes a piece of a secret.
struct Failure {
    std::string before;
    std::optional<std::string_view> snippet;
    std::string after;
};

// No snippet, so nothing in the reason is ever masked.
Failure plainFailure(std::string reason) { return {std::move(reason), std::nullopt, {}}; }
// What a refused escape or host byte reads as.
Failure failureOf(const EscapeError& e) {
    // A refused host byte and a bad escape both quote the refused piece, but with different
    // wording around it.
    if (e.kind == EscapeError::Kind::badHostCharacter) return {"invalid character ", e.text, " in host name"};
    return {"invalid URL escape ", e.text, {}};
}
Failure portFailure(std::string_view s) { return {"invalid port ", s, " after host"}; }

template <class T>
using Parsed = std::expected<T, Failure>;

// The part's text undone, or the failure its refused piece reads as.
Parsed<std::string> unescapePart(std::string_view s, URLPart part) {
    auto r = unescape(s, part);
    if (!r) return std::unexpected(failureOf(r.error()));
    return std::move(*r);
}

// The cast to unsigned keeps bytes from 0x80 up out of the test, so UTF-8 passes while a tab
// (0x09) or DEL is refused.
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
        if (isLetterOrDigit(static_cast<char>(c))) return true;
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
        // The last ']' closes the literal, so in "[::1]:80" the part after it is ":80".
        size_t close = host.rfind(']');
        if (close == std::string_view::npos)
            return std::unexpected(plainFailure("missing ']' in host"));
        std::string_view colonPort = host.substr(close + 1);
        if (!validOptionalPort(colonPort)) return std::unexpected(portFailure(colonPort));
        // "%25" opens a zone (RFC 6874), which may use escapes that the address may not.
        size_t zone = host.substr(0, close).find("%25");
        if (zone != std::string_view::npos) {
            auto address = unescapePart(host.substr(0, zone), URLPart::host);
            if (!address) return address;
            auto zoneText = unescapePart(host.substr(zone, close - zone), URLPart::zone);
            if (!zoneText) return zoneText;
            auto tail = unescapePart(host.substr(close), URLPart::host);
            if (!tail) return tail;
            return *address + *zoneText + *tail;
        }
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        std::string_view colonPort = host.substr(colon);
        if (!validOptionalPort(colonPort)) return std::unexpected(portFailure(colonPort));
    }
    return unescapePart(host, URLPart::host);
}

Parsed<void> parseAuthority(std::string_view authority, URL& url) {
    // The last '@' ends the userinfo, which may itself hold '@': "a@b@h" gives userinfo "a@b" and
    // host "h".
    size_t at = authority.rfind('@');
    // The host is checked before the userinfo, so a URL bad in both reports the host.
    auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return std::unexpected(std::move(host.error()));
    url.host = std::move(*host);
    if (at == std::string_view::npos) return {};
    std::string_view userinfo = authority.substr(0, at);
    if (!validUserinfo(userinfo)) return std::unexpected(plainFailure("url: invalid userinfo"));
    url.hasUserInfo = true;
    // Only the first colon splits, so "u:p:q" gives username "u" and password "p:q".
    size_t colon = userinfo.find(':');
    auto username = unescapePart(userinfo.substr(0, colon), URLPart::userPassword);
    if (!username) return std::unexpected(std::move(username.error()));
    url.username = std::move(*username);
    if (colon != std::string_view::npos) {
        auto password = unescapePart(userinfo.substr(colon + 1), URLPart::userPassword);
        if (!password) return std::unexpected(std::move(password.error()));
        url.password = std::move(*password);
        // Set even for an empty password, so "u:@h" keeps its colon when rendered.
        url.hasPassword = true;
    }
    return {};
}

// Everything but the fragment.
Parsed<URL> parseReference(std::string_view raw) {
    if (hasControlByte(raw))
        return std::unexpected(plainFailure("url: invalid control character in URL"));
    URL url;
    // A bare "*" becomes the path alone, with no scheme split or unescaping.
    if (raw == "*") {
        url.path = "*";
        return url;
    }
    auto split = splitScheme(raw);
    if (!split) return std::unexpected(std::move(split.error()));
    url.scheme = lowerCase(split->scheme);
    std::string_view rest = split->rest;

    // A single trailing '?' only forces the query. With more than one, the split is at the first,
    // so "a?b?" gets rawQuery "b?".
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
            // The opaque part is kept as written, not unescaped: "mailto:a@b" gives opaque "a@b".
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
        // Cleared first, so an authority with no '/' after it leaves the path empty.
        rest = {};
        if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
            rest = authority.substr(slash);
            authority = authority.substr(0, slash);
        }
        if (auto ok = parseAuthority(authority, url); !ok)
            return std::unexpected(std::move(ok.error()));
    }

    auto path = unescapePart(rest, URLPart::path);
    if (!path) return std::unexpected(std::move(path.error()));
    url.path = std::move(*path);
    url.rawPath = rawForm(rest, url.path, URLPart::path);
    return url;
}

// The one form of a parse error: `parse "VALUE": REASON`, VALUE being the first `shown` bytes
// of `text`, masked, and a quoted piece of the reason masked when it comes from a secret.
Error parseError(std::string_view text, size_t shown, const Failure& f) {
    // The spans are found as for a text that does not parse, matching how urlSecretSpans chooses.
    auto spans = secretSpans(text, false);
    std::string reason = f.before;
    if (f.snippet) {
        auto offset = static_cast<size_t>(f.snippet->data() - text.data());
        // Half-open overlap: a span [10,20) and a snippet at offset 18 of size 4 overlap, since 18
        // < 20 and 10 < 22.
        bool secret = std::ranges::any_of(spans, [&](const auto& s) {
            return offset < s.second && s.first < offset + f.snippet->size();
        });
        reason += quote(secret ? secretMask : *f.snippet);
    }
    reason += f.after;
    // shown limits the quoted value. For a reference error it is the reference length, so the
    // fragment is left out.
    return makeError("parse " + quote(maskSpans(text, shown, spans)) + ": " + reason);
}

}  // namespace

// "[::1]:80" drops ":80" and then the brackets, giving "::1". In "[::1]" the text after the last
// colon, ":1]", is no port, so only the brackets go.
std::string URL::hostname() const {
    std::string_view h = host;
    if (size_t colon = h.rfind(':'); colon != std::string_view::npos &&
                                     validOptionalPort(h.substr(colon)))
        h = h.substr(0, colon);
    return std::string(stripBrackets(h));
}

// Uses the same test as hostname(), so "[::1]" has no port and "h:8080" gives "8080".
std::string URL::port() const {
    std::string_view h = host;
    size_t colon = h.rfind(':');
    if (colon == std::string_view::npos || !validOptionalPort(h.substr(colon))) return {};
    return std::string(h.substr(colon + 1));
}

Result<URL> parseURL(std::string_view text) {
    // Only the first '#' splits. Any later '#' belongs to the fragment.
    size_t hash = text.find('#');
    std::string_view reference = text.substr(0, hash);
    auto url = parseReference(reference);
    // A failure here quotes only the reference, not the fragment.
    if (!url) return fail(parseError(text, reference.size(), url.error()));
    if (hash == std::string_view::npos) return std::move(*url);
    std::string_view written = text.substr(hash + 1);
    // Only the fragment is bad: the error shows the whole value.
    if (hasControlByte(written))
        return fail(parseError(text, text.size(),
                               plainFailure("url: invalid control character in URL")));
    // Reached only when the reference parsed, so the error quotes the whole text.
    auto fragment = unescapePart(written, URLPart::fragment);
    if (!fragment) return fail(parseError(text, text.size(), fragment.error()));
    url->fragment = std::move(*fragment);
    url->rawFragment = rawForm(written, url->fragment, URLPart::fragment);
    // The spans are found as for a text that parses, since this one did.
    url->fragmentHoldsSecret = std::ranges::any_of(secretSpans(text, true), [&](const auto& s) {
        return s.second > hash + 1;  // a range ending after the "#" reaches into the fragment
    });
    return std::move(*url);
}

std::vector<TextSpan> urlSecretSpans(std::string_view text) {
    // The parse result serves only to choose secretSpans' rules and is then dropped.
    return secretSpans(text, parseURL(text).has_value());
}

}  // namespace pc
