#include "websocket/open.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "http/response.hpp"
#include "http/url.hpp"
#include "net/bufferedreader.hpp"
#include "net/tcp.hpp"
#include "net/tls.hpp"
#include "proxy/proxy.hpp"
#include "proxy/proxychoice.hpp"
#include "websocket/handshake.hpp"

namespace pc {
namespace {

// Body bytes of a rejected answer worth reading: none where HTTP allows no body, the
// declared length when smaller than the limit, else up to the limit.
size_t bodyToDrain(const HTTPResponse& answer) {
    int s = answer.status;
    if ((s >= 100 && s < 200) || s == 204 || s == 304) return 0;
    size_t want = failedAnswerBodyLimit;
    if (auto cl = answer.values("Content-Length"); !cl.empty()) {
        std::string_view v = cl.front();
        size_t length = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
        if (ec == std::errc{} && end == v.data() + v.size()) want = std::min(want, length);
    }
    return want;
}

// Reads (and drops) at most `want` body bytes; bytes already buffered count first, and the
// transport is never asked for more than are still wanted. Errors end it quietly.
void drainBody(BufferedReader& reader, Transport& transport, size_t want) {
    size_t buffered = std::min(want, reader.size());
    reader.consume(buffered);
    want -= buffered;
    char scratch[failedAnswerBodyLimit];
    while (want > 0) {
        auto got = transport.read(std::span<char>(scratch, std::min(want, sizeof scratch)));
        if (!got) return;
        want -= std::min(want, *got);
    }
}

}  // namespace

Result<Link> runHandshake(std::unique_ptr<Transport> transport, std::string_view request,
                          std::string_view key) {
    if (auto written = transport->write(request); !written) return fail(std::move(written.error()));

    // The same reader goes on to serve the frames: bytes that came with the answer stay.
    BufferedReader reader;
    auto answer = readResponse(reader, *transport);
    if (!answer) return fail(std::move(answer.error()));

    if (!answerAccepted(*answer, key)) {
        // A little of the body lets the server finish its say before the connection closes.
        drainBody(reader, *transport, bodyToDrain(*answer));
        return fail(websocketError("bad handshake"));
    }
    auto compression = compressionNegotiated(*answer);
    if (!compression) return fail(std::move(compression.error()));

    transport->setDeadline(Deadline::none());
    return Link(std::move(transport), std::move(reader), *compression);
}

Result<Link> openLink(std::string_view urlText, std::chrono::milliseconds timeLimit) {
    auto key = makeHandshakeKey();
    if (!key) return fail(std::move(key.error()));

    auto url = parseURL(urlText);
    if (!url) return fail(std::move(url.error()));
    // User information has no place in a WebSocket URI; refuse before anything is sent.
    if ((url->scheme != "ws" && url->scheme != "wss") || url->hasUserInfo)
        return fail("malformed ws or wss URL");

    auto target = handshakeTarget(*url);
    if (!target) return fail(std::move(target.error()));
    std::string request = composeRequest(*target, url->requestTarget(), *key);

    Deadline deadline = Deadline::after(timeLimit);

    auto proxy = chooseProxy(url->scheme, target->dialHost, target->port);
    if (!proxy) return fail(std::move(proxy.error()));

    auto connection = *proxy ? dialThroughProxy(**proxy, target->dialHost, target->port, deadline)
                             : dialTCP(target->dialHost, target->port, deadline);
    if (!connection) return fail(std::move(connection.error()));
    std::unique_ptr<Transport> transport = std::move(*connection);
    transport->setDeadline(deadline);

    if (url->scheme == "wss") {
        auto tls = startTLS(std::move(transport), target->serverName, deadline);
        if (!tls) return fail(std::move(tls.error()));
        transport = std::move(*tls);
        transport->setDeadline(deadline);
    }
    return runHandshake(std::move(transport), request, *key);
}

}  // namespace pc
