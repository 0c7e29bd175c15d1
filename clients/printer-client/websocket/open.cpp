#include "websocket/open.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/ascii.hpp"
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

// How a rejected answer's body ends.
struct BodyFraming {
    enum class Kind { none, length, chunked, toTheEnd } kind = Kind::none;
    size_t length = 0;  // Kind::length
};

// Whether the last transfer coding the answer names is "chunked".
bool lastCodingIsChunked(const std::vector<std::string_view>& lines) {
    std::string_view last;
    for (std::string_view line : lines) {
        size_t start = 0;
        for (;;) {
            size_t comma = std::min(line.find(',', start), line.size());
            std::string_view coding = line.substr(start, comma - start);
            coding = coding.substr(0, std::min(coding.find(';'), coding.size()));
            coding = trimBlanks(coding);
            if (!coding.empty()) last = coding;
            if (comma == line.size()) break;
            start = comma + 1;
        }
    }
    return equalFold(last, "chunked");
}

// The framing of a rejected answer's body as HTTP/1.1 reads a response: none where no body
// is allowed, then Transfer-Encoding (chunked when it is the last coding, else up to the end
// of the stream), then Content-Length, else up to the end of the stream.
BodyFraming bodyFraming(const HTTPResponse& answer) {
    using Kind = BodyFraming::Kind;
    int s = answer.status;
    if ((s >= 100 && s < 200) || s == 204 || s == 304) return {Kind::none};
    if (auto te = answer.values("Transfer-Encoding"); !te.empty())
        return {lastCodingIsChunked(te) ? Kind::chunked : Kind::toTheEnd};
    if (auto cl = answer.values("Content-Length"); !cl.empty()) {
        std::string_view v = trimBlanks(cl.front());
        size_t length = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
        // A length that cannot be read leaves no way to find the body's end: read none.
        if (ec != std::errc{} || end != v.data() + v.size()) return {Kind::none};
        return {Kind::length, length};
    }
    return {Kind::toTheEnd};
}

// Reads (and drops) the body as its framing says, at most failedAnswerBodyLimit bytes of it;
// bytes already buffered count first, and the transport is never asked for more than may
// still be read. A malformed chunked body and any error end it quietly.
void drainBody(BufferedReader& reader, Transport& transport, const BodyFraming& framing) {
    using Kind = BodyFraming::Kind;
    size_t left = framing.kind == Kind::none     ? 0
                  : framing.kind == Kind::length ? std::min(framing.length, failedAnswerBodyLimit)
                                                 : failedAnswerBodyLimit;
    ChunkedBodyReader chunks;
    // Takes body bytes; returns how many belong to the body and whether more may follow.
    auto take = [&](std::string_view bytes) {
        bytes = bytes.substr(0, std::min(bytes.size(), left));
        size_t used = bytes.size();
        bool more = true;
        if (framing.kind == Kind::chunked) {
            auto step = chunks.feed(bytes);
            used = step.used;
            more = step.progress == ChunkedBodyReader::Progress::needMore;
        }
        left -= used;
        return std::pair{used, more && left > 0};
    };
    if (left == 0) return;
    auto [used, more] = take(reader.buffered());
    reader.consume(used);
    char scratch[failedAnswerBodyLimit];
    while (more) {
        auto got = transport.read(std::span<char>(scratch, left));
        if (!got) return;
        more = take(std::string_view(scratch, *got)).second;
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
        drainBody(reader, *transport, bodyFraming(*answer));
        return fail(websocketError("bad handshake"));
    }
    auto compression = compressionNegotiated(*answer);
    if (!compression) return fail(std::move(compression.error()));

    transport->setDeadline(Deadline::none());
    return Link(std::move(transport), std::move(reader), *compression);
}

Result<Link> openLink(std::string_view urlText, std::chrono::milliseconds timeLimit,
                      const Waiter& waiter) {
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

    auto proxy = chooseProxy(url->scheme, target->dial);
    if (!proxy) return fail(std::move(proxy.error()));

    auto connection = *proxy ? dialThroughProxy(**proxy, target->dial, deadline, waiter)
                             : dialTCP(target->dial, deadline, waiter);
    if (!connection) return fail(std::move(connection.error()));
    std::unique_ptr<Transport> transport = std::move(*connection);
    transport->setDeadline(deadline);
    // Keep-alive through a tunnel watches the proxy only, so the link watches the server, in
    // the time the kernel would take over a direct link (with Linux's default of 9 probes where
    // the count cannot be read).
    std::optional<KeepAliveWatch> watch;
    if (*proxy)
        watch = KeepAliveWatch{keepAliveInterval,
                               keepAliveDetectionTime(*transport).value_or(keepAliveInterval * 10)};

    if (url->scheme == "wss") {
        auto tls = startTLS(std::move(transport), target->serverName, deadline, waiter);
        if (!tls) return fail(std::move(tls.error()));
        transport = std::move(*tls);
        transport->setDeadline(deadline);
    }
    auto link = runHandshake(std::move(transport), request, *key);
    if (link) link->waitThrough(waiter);
    if (link && watch) link->keepAlive(*watch);
    return link;
}

}  // namespace pc
