// Opening a link: proxy, TCP and TLS, then the handshake over that connection.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "base/wait.hpp"
#include "http/url.hpp"
#include "net/transport.hpp"
#include "websocket/link.hpp"

namespace pc {

inline constexpr std::chrono::seconds handshakeTimeLimit{45};

// Most body bytes a refused handshake still reads (and drops), as the answer frames its body,
// before the connection is closed: the refusal is reported once the body is complete.
inline constexpr size_t failedAnswerBodyLimit = 1024;

// The handshake over a connection that is already open (TLS done when wss): writes `request`
// in one piece, reads and checks the answer against `key`, and hands over the link, reading by
// `rules`, with the connection's deadlines cleared. On failure `transport` is closed.
Result<Link> runHandshake(std::unique_ptr<Transport> transport, std::string_view request,
                          std::string_view key, ReadRules rules = {});

// Opens a link to `url` (ws or wss, as parsed), the whole open bounded by `timeLimit` from the
// moment the request is composed, every wait of it made through `waiter`, whose stop request ends
// it in any phase. On failure nothing stays open and the error text is the disconnect reason;
// once the stop has been requested, whatever ended the open, the error is ErrorKind::stopped.
// The link keeps waiting through `waiter`.
Result<Link> openLink(const URL& url, std::chrono::milliseconds timeLimit, const Waiter& waiter);

}  // namespace pc
