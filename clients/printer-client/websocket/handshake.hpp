// The WebSocket opening handshake without its I/O: target, key, request, answer checks,
// extension answer.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "http/response.hpp"
#include "http/url.hpp"
#include "net/hostport.hpp"

namespace pc {

// Where an open goes and how it names the server, all from the URL's host.
struct HandshakeTarget {
    HostPort dial;           // where the dialers and the proxies go: the host in its IDNA ASCII
                             // form, IPv6 without brackets (zone kept); the URL's port, else 80
                             // for ws and 443 for wss
    std::string hostField;   // Host header: as written (ASCII form), port only when written,
                             // IPv6 zone removed
    std::string serverName;  // TLS: host without port, IPv6 in brackets
};

// Fails only when a non-ASCII host name has no IDNA ASCII form.
Result<HandshakeTarget> handshakeTarget(const URL& url);

// The base64 text of 16 fresh random bytes (24 characters).
Result<std::string> makeHandshakeKey();

// Sec-WebSocket-Accept value expected for `key`: base64(SHA-1(key + RFC 6455 GUID)).
std::string expectedAccept(std::string_view key);

// The same for a target already worked out, with `requestTarget` as the path and query.
std::string composeRequest(const HandshakeTarget& target, std::string_view requestTarget,
                           std::string_view key);

// Whether some line in `lines` holds `token` (ASCII case ignored) as a comma-separated
// element that is a bare token: "keep-alive, Upgrade" holds "upgrade", "Upgrade;x" does not.
bool headerHasToken(const std::vector<std::string_view>& lines, std::string_view token);

// One entry of a Sec-WebSocket-Extensions list: name and parameters in order.
struct Extension {
    std::string name;
    std::vector<std::pair<std::string, std::string>> params;
    bool has(std::string_view param) const;
};

// Appends the extensions of one Sec-WebSocket-Extensions line. An extension that cannot be
// read is dropped with the rest of its line; the ones before it stay.
void parseExtensionLine(std::string_view line, std::vector<Extension>& out);

// Whether the answer makes the link accept compressed messages; an error when it names
// permessage-deflate without both no-context-takeover parameters.
Result<bool> compressionNegotiated(const HTTPResponse& answer);

// Whether a handshake answer accepts the upgrade asked for with `key`: status 101, Upgrade
// holding "websocket", Connection holding "upgrade", and the Sec-WebSocket-Accept value.
bool answerAccepted(const HTTPResponse& answer, std::string_view key);

}  // namespace pc
