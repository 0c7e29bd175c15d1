// Handshake answers: the response head reader and the answer checks on arbitrary bytes.
// Properties: a head parsed in one piece and one byte at a time gives the same outcome; every
// failed open has one of the known texts; a link made from an accepted answer reads the bytes
// that came after the head; a chunked body ends at the same byte however it arrives.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzzsupport.hpp"
#include "http/response.hpp"
#include "support/memorytransport.hpp"
#include "websocket/open.hpp"

using pcfuzz::printable;

namespace {

constexpr std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==";

bool knownOpenError(const std::string& t) {
    return t == "unexpected EOF" || t.starts_with("malformed HTTP response") ||
           t.starts_with("malformed HTTP status code \"") || t.starts_with("malformed HTTP version \"") ||
           t.starts_with("malformed MIME header line: ") ||
           t.starts_with("malformed MIME header initial line: ") || t == "websocket: bad handshake" ||
           t == "websocket: invalid compression negotiation";
}

struct HeadOutcome {
    pc::ResponseHeadParser::Progress progress;
    size_t length = 0;
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string error;
    bool operator==(const HeadOutcome&) const = default;
};

HeadOutcome outcomeOf(pc::ResponseHeadParser& p, pc::ResponseHeadParser::Progress progress) {
    HeadOutcome o{progress};
    if (progress == pc::ResponseHeadParser::Progress::complete) {
        o.length = p.headLength();
        o.status = p.response().status;
        o.reason = p.response().reason;
        o.headers = p.response().headers;
    } else if (progress == pc::ResponseHeadParser::Progress::malformed) {
        o.error = p.error().text;
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pcfuzz::FuzzInput in(data, size);
    uint8_t mode = in.byte();
    std::string_view answer = in.rest();

    // The head parser alone: in one piece, then one byte more at a time, then at EOF.
    for (bool atEOF : {false, true}) {
        pc::ResponseHeadParser whole(1024);
        HeadOutcome a = outcomeOf(whole, whole.feed(answer, atEOF));
        pc::ResponseHeadParser bytewise(1024);
        auto progress = pc::ResponseHeadParser::Progress::needMore;
        for (size_t n = 1; n <= answer.size() && progress == pc::ResponseHeadParser::Progress::needMore; ++n)
            progress = bytewise.feed(answer.substr(0, n));
        if (atEOF && progress == pc::ResponseHeadParser::Progress::needMore)
            progress = bytewise.feed(answer, true);
        HeadOutcome b = outcomeOf(bytewise, progress);
        // Past the bound an end of stream may be met before the bound in one piece and after
        // it byte by byte; either error is right there.
        bool comparable = !atEOF || answer.size() < 1024;
        FUZZ_CHECK(!comparable || a == b, "head %s parses differently in one piece and byte by byte",
                   printable(answer).c_str());
        if (a.progress == pc::ResponseHeadParser::Progress::malformed)
            FUZZ_CHECK(knownOpenError(a.error), "head error %s", printable(a.error).c_str());
        if (atEOF)
            FUZZ_CHECK(a.progress != pc::ResponseHeadParser::Progress::needMore,
                       "head still incomplete at EOF");
        if (a.progress == pc::ResponseHeadParser::Progress::complete)
            FUZZ_CHECK(a.length <= answer.size() && a.length <= 1024, "head length %zu", a.length);
    }

    // The chunked body reader: where a body ends (or breaks) does not depend on how its bytes
    // arrive, and nothing after that point is taken.
    {
        using Progress = pc::ChunkedBodyReader::Progress;
        pc::ChunkedBodyReader whole, bytewise;
        auto a = whole.feed(answer);
        FUZZ_CHECK(a.used <= answer.size(), "chunked reader used %zu of %zu bytes", a.used, answer.size());
        FUZZ_CHECK(a.progress != Progress::needMore || a.used == answer.size(), "chunked reader stopped early");
        size_t used = 0;
        Progress progress = Progress::needMore;
        for (size_t i = 0; i < answer.size() && progress == Progress::needMore; ++i) {
            auto step = bytewise.feed(answer.substr(i, 1));
            used += step.used;
            progress = step.progress;
        }
        FUZZ_CHECK(a.progress == progress && a.used == used, "chunked body %s ends differently byte by byte",
                   printable(answer).c_str());
    }

    // The whole handshake over memory: the answer in one chunk or trickled a byte at a time.
    pctest::MemoryTransportOptions options;
    if (mode & 1) options.readSizes = {1};
    auto transport = std::make_unique<pctest::MemoryTransport>(
        std::vector<std::string>{std::string(answer)}, options);
    auto state = transport->state();
    auto link = pc::runHandshake(std::move(transport), "GET /ws HTTP/1.1\r\n\r\n", key);
    if (!link) {
        FUZZ_CHECK(knownOpenError(link.error().text), "open error %s",
                   printable(link.error().text).c_str());
        FUZZ_CHECK(state->closed, "failed open left the connection open");
        // The drained body is bounded.
        FUZZ_CHECK(state->bytesRead <= answer.size(), "read more than was sent");
        return 0;
    }
    for (int i = 0; i < 8; ++i) {
        auto message = link->read();
        if (!message) {
            FUZZ_CHECK(message.error().text.starts_with("websocket: ") ||
                           message.error().text == "unexpected EOF" ||
                           message.error().text.starts_with("inflate: ") ||
                           message.error().text.starts_with("invalid ") ||
                           message.error().text.starts_with("incorrect ") ||
                           message.error().text.starts_with("too many "),
                       "read error %s", printable(message.error().text).c_str());
            break;
        }
    }
    return 0;
}
