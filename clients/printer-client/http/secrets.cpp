#include "http/secrets.hpp"

#include <algorithm>

#include "http/query.hpp"

namespace pc {

bool isSecretQueryKey(std::string_view key) {
    auto match = [](std::string_view k) { return k == tokenKey || k == apiKeyKey; };
    if (match(key)) return true;
    auto decoded = queryUnescape(key);
    return decoded && match(*decoded);
}

std::vector<TextSpan> secretSpans(std::string_view text, bool parses) {
    std::vector<TextSpan> spans;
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

std::string maskSpans(std::string_view text, size_t limit, const std::vector<TextSpan>& spans) {
    std::string out;
    size_t i = 0;
    for (const auto& [begin, end] : spans) {
        if (begin >= limit) break;
        if (end <= i) continue;  // inside a range already masked
        if (begin > i) out.append(text.substr(i, begin - i));
        if (begin >= i) out += secretMask;
        i = end;
        if (i >= limit) return out;
    }
    if (i < limit) out.append(text.substr(i, limit - i));
    return out;
}

}  // namespace pc
