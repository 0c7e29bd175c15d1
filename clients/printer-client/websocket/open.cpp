#include "websocket/open.hpp"

#include "http/response.hpp"
#include "http/url.hpp"
#include "net/bufferedreader.hpp"
#include "net/tcp.hpp"
#include "net/tls.hpp"
#include "proxy/proxy.hpp"
#include "proxy/proxychoice.hpp"
#include "websocket/handshake.hpp"

namespace pc {

Result<Link> runHandshake(std::unique_ptr<Transport> transport, std::string_view request,
                          std::string_view key, ReadRules rules) {
    if (auto written = transport->write(request); !written) return fail(std::move(written.error()));

    // The same reader goes on to serve the frames: bytes that came with the answer stay.
    BufferedReader reader;
    auto answer = readResponse(reader, *transport);
    if (!answer) return fail(std::move(answer.error()));

    if (!answerAccepted(*answer, key)) {
        // A little of the body lets the server finish its say before the connection closes.
        drainBody(reader, *transport, bodyFraming(*answer), failedAnswerBodyLimit);
        return fail(websocketError("bad handshake"));
    }
    auto compression = compressionNegotiated(*answer);
    if (!compression) return fail(std::move(compression.error()));

    transport->setDeadline(Deadline::none());
    return Link(std::move(transport), std::move(reader), *compression, rules);
}

namespace {

Result<Link> dialAndUpgrade(const URL& url, std::chrono::milliseconds timeLimit, const Waiter& waiter) {
    auto key = makeHandshakeKey();
    if (!key) return fail(std::move(key.error()));

    // User information has no place in a WebSocket URI; refuse before anything is sent.
    if ((url.scheme != "ws" && url.scheme != "wss") || url.hasUserInfo)
        return fail("malformed ws or wss URL");

    auto target = handshakeTarget(url);
    if (!target) return fail(std::move(target.error()));
    std::string request = composeRequest(*target, url.requestTarget(), *key);

    Deadline deadline = Deadline::after(timeLimit);

    auto proxy = chooseProxy(url.scheme, target->dial);
    if (!proxy) return fail(std::move(proxy.error()));

    auto connection = *proxy ? dialThroughProxy(**proxy, target->dial, deadline, waiter)
                             : dialTCP(target->dial, deadline, waiter);
    if (!connection) return fail(std::move(connection.error()));
    std::unique_ptr<Transport> transport = std::move(connection->transport);
    transport->setDeadline(deadline);
    // Keep-alive through a tunnel watches the proxy only, so the link watches the server, in
    // the time the kernel would take over a direct link.
    ReadRules rules;
    if (*proxy) rules.keepAlive = KeepAliveWatch{keepAliveInterval, connection->keepAliveDetection};

    if (url.scheme == "wss") {
        auto tls = startTLS(std::move(transport), target->tlsName(), deadline);
        if (!tls) return fail(std::move(tls.error()));
        transport = std::move(*tls);
        transport->setDeadline(deadline);
    }
    return runHandshake(std::move(transport), request, *key, rules);
}

}  // namespace

Result<Link> openLink(const URL& url, std::chrono::milliseconds timeLimit, const Waiter& waiter) {
    auto link = dialAndUpgrade(url, timeLimit, waiter);
    // An open the stop came to, however it ended (cut short, or failing at that moment), ends
    // as the stop: the run is over, and no failure of it is worth a line.
    if (!link && waiter.stopRequested()) return fail(stoppedByRequest());
    return link;
}

}  // namespace pc
