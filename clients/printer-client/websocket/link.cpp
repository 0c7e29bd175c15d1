#include "websocket/link.hpp"

#include <cstring>

#include "websocket/inflate.hpp"

namespace pc {

namespace {

// Buffers that grew past this for one unusual message are given back before the next read,
// so a single large message does not pin its memory for the rest of the connection.
constexpr size_t keptCapacity = 1024 * 1024;

// read() hands on a frame with a 16-bit length without checking it against the limit.
static_assert(messageLimit >= 0xffff);

}  // namespace

Link::Link(std::unique_ptr<Transport> transport, BufferedReader reader, bool compressionAccepted,
           ReadRules rules)
    : transport_(std::move(transport)), reader_(std::move(reader)), policy_(rules),
      compressionAccepted_(compressionAccepted) {}
Link::Link(Link&&) noexcept = default;
Link& Link::operator=(Link&&) noexcept = default;
Link::~Link() { close(); }

void Link::close() {
    if (transport_) transport_->close();
}

Result<Message> Link::readGeneral() {
    if (readError_) return fail(*readError_);
    if (message_.capacity() > keptCapacity) message_.release();
    if (compressed_.capacity() > keptCapacity) compressed_.release();
    auto message = readMessage();
    if (!message) {
        // The run is over once the stop was seen: a read that the server's close, or a reply
        // cut by the grace, ended on the way out is the stop's end too.
        readError_ = policy_.stopSeen() ? stoppedByRequest() : std::move(message.error());
        generalRead_ = true;
        return fail(*readError_);
    }
    generalRead_ = message_.capacity() > keptCapacity || compressed_.capacity() > keptCapacity;
    return message;
}

Result<Message> Link::readMessage() {
    message_.clear();
    compressed_.clear();

    ReadPhase phase = ReadPhase::betweenMessages;
    bool compressed = false;
    MessageType type = MessageType::text;
    uint64_t total = 0;  // wire length so far
    for (;;) {
        auto h = nextFrame(phase);
        if (!h) return fail(std::move(h.error()));
        if (isControl(h->opcode)) {
            if (auto st = handleControl(*h, phase); !st) return fail(std::move(st.error()));
            continue;
        }
        // The header parser already refused a continuation with no message under way and a
        // new message inside one, so this is either the first frame or a continuation.
        if (h->opcode != opcode::continuation) {
            phase = ReadPhase::inMessage;
            type = static_cast<MessageType>(h->opcode);
            compressed = h->rsv1 && compressionAccepted_;
        }
        lastDataFrameFinal_ = h->fin;
        if (h->length > messageLimit - total)
            return fail(closeAndFail(closeCode::messageTooBig, "read limit exceeded", {}));
        total += h->length;
        if (auto st = readPayload(compressed ? compressed_ : message_, h->length); !st)
            return fail(std::move(st.error()));
        if (h->fin) break;
    }

    if (compressed) {
        if (!inflater_) inflater_ = std::make_unique<Inflater>();
        auto result = inflater_->inflateMessage(compressed_.view(), message_, messageLimit, transport_->waiter());
        if (result.outcome == Inflater::Outcome::overLimit)
            return fail(closeAndFail(closeCode::messageTooBig, "read limit exceeded", {}));
        if (result.outcome == Inflater::Outcome::failed) return fail(std::move(result.error));
    }
    return Message{type, message_.view()};
}

Result<FrameHeader> Link::nextFrame(ReadPhase phase) {
    for (;;) {
        FrameHeader common;
        if (lastDataFrameFinal_ && parseCommonHeader(reader_.buffered(), common)) {
            reader_.consume(common.headerLength);
            return common;
        }
        HeaderParse parse = parseFrameHeader(reader_.buffered(), lastDataFrameFinal_, compressionAccepted_);
        switch (parse.outcome) {
            case HeaderParse::Outcome::complete:
                reader_.consume(parse.header.headerLength);
                return parse.header;
            case HeaderParse::Outcome::protocolError:
                return fail(closeAndFail(closeCode::protocolError, parse.problems, parse.problems));
            case HeaderParse::Outcome::tooLong:
                return fail(closeAndFail(closeCode::messageTooBig, "read limit exceeded", {}));
            case HeaderParse::Outcome::needMore:
                break;
        }
        // A message has begun once the first byte of a data frame is here; control frames
        // between messages leave the link waiting for the next message.
        if (reader_.size() > 0 && !isControl(static_cast<unsigned char>(reader_.buffered()[0]) & 0x0f))
            phase = ReadPhase::inMessage;
        if (auto st = reader_.ensure(reader_.size() + 1, readerSource(phase)); !st)
            return fail(std::move(st.error()));
    }
}

Status Link::handleControl(const FrameHeader& h, ReadPhase phase) {
    // The header parser bounds a control payload to 125 bytes, so it fits the buffer whole.
    if (auto st = reader_.ensure(h.length, readerSource(phase)); !st) return st;
    char payload[maxControlPayload];
    size_t length = h.length;
    std::memcpy(payload, reader_.buffered().data(), length);
    reader_.consume(length);
    std::string_view body(payload, length);

    switch (h.opcode) {
        case opcode::pong:
            return {};
        case opcode::ping: {
            auto st = writer_.write(*transport_, opcode::pong, body);
            // A close frame already sent means the link is on its way out; not this ping's fault.
            if (!st && !writer_.closeSent()) return st;
            return {};
        }
        default: break;
    }

    ClosePayload close = parseClosePayload(body);
    switch (close.outcome) {
        case ClosePayload::Outcome::badCode: {
            std::string problem = "bad close code " + std::to_string(close.code);
            return fail(closeAndFail(closeCode::protocolError, problem, problem));
        }
        case ClosePayload::Outcome::invalidText: {
            constexpr std::string_view problem = "invalid utf8 payload in close frame";
            return fail(closeAndFail(closeCode::protocolError, problem, problem));
        }
        case ClosePayload::Outcome::valid:
            break;
    }
    // The reply echoes the code alone; a frame without a code gets an empty reply.
    (void)writer_.write(*transport_, opcode::close, closePayload(close.code));
    return fail(closeError(close.code, close.reason));
}

Status Link::readPayload(ByteBuffer& dst, uint64_t length) {
    auto source = readerSource(ReadPhase::inMessage);
    while (length > 0) {
        // Grows with the bytes that actually arrive: a large length in a header costs
        // nothing until its payload is here.
        std::span<char> room = dst.room(length, messageLimit);
        if (room.empty()) return fail(websocketError("out of memory for the message"));
        if (auto st = reader_.readInto(room, source); !st) return st;
        dst.commit(room.size());
        length -= room.size();
    }
    return {};
}

}  // namespace pc
