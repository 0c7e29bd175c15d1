/*
 * Turns a raw query into the Query multimap and back. parseQuery splits at "&" and "=" and undoes
 * form escapes through queryUnescape, and encodeQuery writes every key and value out again through
 * escape for query components.
 */
#include "http/query.hpp"

#include "http/escape.hpp"

namespace pc {

std::optional<std::string> queryUnescape(std::string_view s) {
    auto r = unescape(s, URLPart::queryComponent);
    if (!r) return std::nullopt;
    return std::move(*r);
}

Query parseQuery(std::string_view rawQuery) {
    Query q;
    while (!rawQuery.empty()) {
        size_t amp = rawQuery.find('&');
        std::string_view piece = rawQuery.substr(0, amp);
        rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
        // Empty pieces and pieces holding ";" are skipped, and a piece whose key or value has a
        // bad escape is dropped whole: "a=1&b=%zz&a=x+y" gives {a: ["1", "x y"]}.
        if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
        size_t eq = piece.find('=');
        auto key = queryUnescape(piece.substr(0, eq));
        if (!key) continue;
        // Only the first "=" splits, so "a=b=c" gives the value "b=c"; a piece with no "=" gets an
        // empty value.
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
        std::string escapedKey = escape(key, URLPart::queryComponent);
        // A key whose value list is empty writes nothing; every other value yields its own
        // key=value pair.
        for (const auto& value : values) {
            if (!out.empty()) out += '&';
            out += escapedKey;
            out += '=';
            out += escape(value, URLPart::queryComponent);
        }
    }
    return out;
}

}  // namespace pc
