#include "websocket/handshake.hpp"

#include <idn2.h>
#include <openssl/sha.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/quote.hpp"
#include "base/random.hpp"
#include "http/useragent.hpp"
#include "websocket/frame.hpp"

namespace pc {
namespace {

constexpr std::string_view websocketGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool isASCII(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The longest run of token characters at the start of s; s moves past it.
std::string_view nextToken(std::string_view& s) {
    size_t n = 0;
    while (n < s.size() && isTokenChar(s[n])) ++n;
    auto token = s.substr(0, n);
    s.remove_prefix(n);
    return token;
}

// A token, or a quoted string with backslash escapes undone; s moves past it. An unclosed
// quote gives an empty value and consumes the rest of the line.
std::string nextTokenOrQuoted(std::string_view& s) {
    if (!s.starts_with('"')) return std::string(nextToken(s));
    std::string value;
    for (size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            s.remove_prefix(i + 1);
            return value;
        }
        if (c == '\\' && i + 1 < s.size()) c = s[++i];
        else if (c == '\\') break;
        value += c;
    }
    s = {};
    return {};
}

// The IDNA ASCII form of a host name (UTS #46 non-transitional, transitional as a fallback).
Result<std::string> asciiHostName(const std::string& name) {
    char* out = nullptr;
    int rc = idn2_to_ascii_8z(name.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) {
        idn2_free(out);
        out = nullptr;
        int again = idn2_to_ascii_8z(name.c_str(), &out, IDN2_TRANSITIONAL | IDN2_NFC_INPUT);
        if (again != IDN2_OK) {
            idn2_free(out);
            return fail("invalid host name " + quote(name) + ": " + idn2_strerror(rc));
        }
    }
    std::string ascii(out);
    idn2_free(out);
    return ascii;
}

// "[fe80::1%eth0]:8080" -> "[fe80::1]:8080": a zone means nothing to the server.
std::string withoutZone(std::string_view host) {
    if (!host.starts_with('[')) return std::string(host);
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::string(host);
    size_t percent = host.substr(0, close).rfind('%');
    if (percent == std::string_view::npos) return std::string(host);
    return std::string(host.substr(0, percent)) + std::string(host.substr(close));
}

}  // namespace

std::string composeRequest(const HandshakeTarget& target, std::string_view requestTarget,
                           std::string_view key) {
    std::string r;
    r.reserve(256 + requestTarget.size() + target.hostField.size());
    r.append("GET ").append(requestTarget).append(" HTTP/1.1\r\n");
    r.append("Host: ").append(target.hostField).append("\r\n");
    r.append("User-Agent: ").append(userAgent()).append("\r\n");
    r.append("Connection: Upgrade\r\n");
    r.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
    r.append("Sec-WebSocket-Version: 13\r\n");
    r.append("Upgrade: websocket\r\n");
    r.append("\r\n");
    return r;
}

// The four conditions a 101 answer must meet.
bool answerAccepted(const HTTPResponse& answer, std::string_view key) {
    if (answer.status != 101) return false;
    if (!headerHasToken(answer.values("Upgrade"), "websocket")) return false;
    if (!headerHasToken(answer.values("Connection"), "upgrade")) return false;
    auto accept = answer.values("Sec-Websocket-Accept");
    if (accept.empty()) return false;
    return trimBlanks(accept.front()) == expectedAccept(key);
}

Result<HandshakeTarget> handshakeTarget(const URL& url) {
    HandshakeTarget t;
    std::string name = url.hostname();
    t.dial.port = url.port();
    if (t.dial.port.empty()) t.dial.port = url.scheme == "wss" ? "443" : "80";
    if (isASCII(name)) {
        t.dial.host = name;
        t.hostField = withoutZone(url.host);
    } else {
        auto ascii = asciiHostName(name);
        if (!ascii) return fail(ascii.error());
        t.dial.host = *ascii;
        // A name that needs IDNA is never a bracketed literal: host = name [":" port].
        t.hostField = *ascii + url.host.substr(std::min(url.host.size(), name.size()));
    }
    t.serverName = t.dial.bracketedHost();
    return t;
}

Result<std::string> makeHandshakeKey() {
    unsigned char raw[16];
    if (auto st = randomBytes(raw); !st) return std::unexpected(std::move(st.error()));
    return base64(raw);
}

std::string expectedAccept(std::string_view key) {
    std::string text(key);
    text += websocketGUID;
    // The one-shot digest works without fetching an algorithm from a provider, so a plain ws
    // link never loads OpenSSL's provider machinery (about 2 MiB resident). It is deprecated in
    // OpenSSL 3 but kept for exactly such fixed, non-negotiated uses.
    unsigned char digest[SHA_DIGEST_LENGTH];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    SHA_CTX ctx;
    SHA1_Init(&ctx);
    SHA1_Update(&ctx, text.data(), text.size());
    SHA1_Final(digest, &ctx);
#pragma GCC diagnostic pop
    return base64(digest);
}

bool headerHasToken(const std::vector<std::string_view>& lines, std::string_view token) {
    for (std::string_view s : lines) {
        for (;;) {
            s = trimLeadingBlanks(s);
            std::string_view t = nextToken(s);
            if (t.empty()) break;
            s = trimLeadingBlanks(s);
            // "Upgrade;x" or "Upgrade x": the line is not a plain token list, give up on it.
            if (!s.empty() && s.front() != ',') break;
            if (equalFold(t, token)) return true;
            if (s.empty()) break;
            s.remove_prefix(1);
        }
    }
    return false;
}

bool Extension::has(std::string_view param) const {
    return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == param; });
}

//   Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; x="a\"b", other
//                             ^ name             ^ parameter                  ^ quoted value
void parseExtensionLine(std::string_view s, std::vector<Extension>& out) {
    for (;;) {
        s = trimLeadingBlanks(s);
        std::string_view name = nextToken(s);
        if (name.empty()) return;
        Extension ext{std::string(name), {}};
        for (;;) {
            s = trimLeadingBlanks(s);
            if (!s.starts_with(';')) break;
            s.remove_prefix(1);
            s = trimLeadingBlanks(s);
            std::string_view key = nextToken(s);
            if (key.empty()) return;
            s = trimLeadingBlanks(s);
            std::string value;
            if (s.starts_with('=')) {
                s.remove_prefix(1);
                s = trimLeadingBlanks(s);
                value = nextTokenOrQuoted(s);
                s = trimLeadingBlanks(s);
            }
            if (!s.empty() && s.front() != ',' && s.front() != ';') return;
            ext.params.emplace_back(std::string(key), std::move(value));
        }
        if (!s.empty() && s.front() != ',') return;
        out.push_back(std::move(ext));
        if (s.empty()) return;
        s.remove_prefix(1);
    }
}

Result<bool> compressionNegotiated(const HTTPResponse& answer) {
    std::vector<Extension> extensions;
    for (std::string_view line : answer.values("Sec-Websocket-Extensions")) parseExtensionLine(line, extensions);
    for (const auto& ext : extensions) {
        if (ext.name != "permessage-deflate") continue;
        // Only the stateless form can be inflated, and it needs both sides to agree on it.
        if (!ext.has("server_no_context_takeover") || !ext.has("client_no_context_takeover"))
            return fail(websocketError("invalid compression negotiation"));
        return true;
    }
    return false;
}

}  // namespace pc
