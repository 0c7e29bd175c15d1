// Opening a link: handshake request, proxy, TCP, TLS, answer checks, extension answer.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "http.hpp"
#include "link.hpp"
#include "transport.hpp"
#include "url.hpp"

namespace pc {

inline constexpr std::chrono::seconds handshakeTimeLimit{45};

// The User-Agent of every request and CONNECT.
std::string_view userAgent();

// Where an open goes and how it names the server, all from the URL's host.
struct HandshakeTarget {
    std::string dialHost;    // IDNA ASCII form, IPv6 without brackets (zone kept): dial, proxy
    std::string port;        // the URL's port, else 80 for ws and 443 for wss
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

// The complete handshake request (request line, seven headers, empty line) for `url`.
Result<std::string> composeHandshakeRequest(const URL& url, std::string_view key);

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

// Most body bytes a refused handshake still reads (and drops), as the answer frames its body,
// before the connection is closed: the refusal is reported once the body is complete.
inline constexpr size_t failedAnswerBodyLimit = 1024;

// The handshake over a connection that is already open (TLS done when wss): writes `request`
// in one piece, reads and checks the answer against `key`, and hands over the link with the
// connection's deadlines cleared. On failure `transport` is closed.
Result<Link> runHandshake(std::unique_ptr<Transport> transport, std::string_view request,
                          std::string_view key);

// Opens a link to `url` (ws or wss), the whole open bounded by `timeLimit` from the moment
// the request is composed. On failure nothing stays open and the error text is the
// disconnect reason.
Result<Link> openLink(std::string_view url,
                      std::chrono::milliseconds timeLimit = handshakeTimeLimit);

}  // namespace pc
