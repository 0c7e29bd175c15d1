// Rendering a URL: as it goes on the wire, and as a log line shows it.
#include <algorithm>

#include "http/escape.hpp"
#include "http/secrets.hpp"
#include "http/url.hpp"

namespace pc {

std::string URL::escapedPath() const {
    // rawPath is reused only when it is validly encoded and still decodes to path, so a path
    // changed after parsing is escaped afresh.
    if (!rawPath.empty() && validEncoded(rawPath, URLPart::path)) {
        auto p = unescape(rawPath, URLPart::path);
        if (p && *p == path) return rawPath;
    }
    if (path == "*") return "*";
    std::string escaped = escape(path, URLPart::path);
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
    if (!rawFragment.empty() && validEncoded(rawFragment, URLPart::fragment)) {
        auto f = unescape(rawFragment, URLPart::fragment);
        if (f && *f == fragment) return rawFragment;
    }
    return escape(fragment, URLPart::fragment);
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
                out += escape(u.username, URLPart::userPassword);
                if (u.hasPassword) {
                    out += ':';
                    out += escape(u.password, URLPart::userPassword);
                }
                out += '@';
            }
            out += escape(u.host, URLPart::host);
        }
        std::string path = u.escapedPath();
        // Keeps host and path apart: host "h" with path "p" gives "//h/p".
        if (!path.empty() && path[0] != '/' && !u.host.empty()) out += '/';
        out += path;
    }
    if (u.forceQuery || !u.rawQuery.empty()) {
        out += '?';
        out += u.rawQuery;
    }
    // An empty fragment is not written, so a trailing "#" does not survive a round trip.
    if (!u.fragment.empty()) {
        out += '#';
        out += u.escapedFragment();
    }
    return out;
}

std::string redactedURL(const URL& u) {
    URL shown = u;
    // An empty password stays empty, so "u:@h" is not masked.
    if (shown.hasPassword && !shown.password.empty()) shown.password = secretMask;
    if (shown.fragmentHoldsSecret && !shown.fragment.empty()) {
        shown.fragment = secretMask;
        // Cleared so escapedFragment escapes the mask instead of returning the raw fragment.
        shown.rawFragment.clear();
    }
    // Piece by piece, so that everything but the masked values stays as it was written.
    std::string query;
    std::string_view raw = u.rawQuery;
    // The bound is <= so an empty last piece still counts: "a=1&" keeps its '&', and an empty
    // query yields "".
    for (size_t begin = 0; begin <= raw.size();) {
        size_t end = std::min(raw.find('&', begin), raw.size());
        std::string_view piece = raw.substr(begin, end - begin);
        size_t eq = piece.find('=');
        // Only a secret key with a non-empty value is masked; "token=" stays as written.
        if (eq != std::string_view::npos && eq + 1 < piece.size() && isSecretQueryKey(piece.substr(0, eq))) {
            query += piece.substr(0, eq + 1);
            query += secretMask;
        } else {
            query += piece;
        }
        if (end < raw.size()) query += '&';
        begin = end + 1;
    }
    shown.rawQuery = std::move(query);
    return renderURL(shown);
}

}  // namespace pc
