#include "websocket/link.hpp"

#include <cstring>

#include "base/random.hpp"
#include "websocket/inflate.hpp"

namespace pc {

namespace {

using namespace std::chrono_literals;

// Buffers that grew past this for one unusual message are given back before the next read,
// so a single large message does not pin its memory for the rest of the connection.
constexpr size_t keptCapacity = 1024 * 1024;

}  // namespace

Link::Link(std::unique_ptr<Transport> transport, BufferedReader reader, bool compressionAccepted,
           std::chrono::milliseconds grace)
    : transport_(std::move(transport)), reader_(std::move(reader)),
      compressionAccepted_(compressionAccepted), grace_(grace) {}
Link::Link(Link&&) noexcept = default;
Link& Link::operator=(Link&&) noexcept = default;
Link::~Link() { close(); }

void Link::close() {
    if (transport_) transport_->close();
}

void Link::waitThrough(const Waiter& waiter) {
    waiter_ = &waiter;
    transport_->setWaiter(waiter);
}

void Link::keepAlive(KeepAliveWatch watch) {
    watch_ = watch;
    lastArrival_ = Deadline::Clock::now();
}

Result<Message> Link::read() {
    if (readError_) return fail(*readError_);
    auto message = readMessage();
    if (!message) {
        // Once the grace is over, whatever failed (a read or a reply cut by its deadline,
        // the peer giving up) failed because of the stop.
        if (stopGraceEnd_ && stopGraceEnd_->passed()) message = fail(stoppedByRequest());
        readError_ = message.error();
    }
    return message;
}

Result<Message> Link::readMessage() {
    if (message_.capacity() > keptCapacity) message_.release();
    if (compressed_.capacity() > keptCapacity) compressed_.release();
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
            type = h->opcode == opcode::binary ? MessageType::binary : MessageType::text;
            compressed = h->rsv1 && compressionAccepted_;
        }
        lastDataFrameFinal_ = h->fin;
        if (h->length > messageLimit - total)
            return fail(sendCloseAndFail(closeCode::messageTooBig, "read limit exceeded", {}));
        total += h->length;
        if (auto st = readPayload(compressed ? compressed_ : message_, h->length); !st)
            return fail(std::move(st.error()));
        if (h->fin) break;
    }

    if (compressed) {
        if (!inflater_) inflater_ = std::make_unique<Inflater>();
        auto result = inflater_->inflateMessage(compressed_.view(), message_, messageLimit);
        if (result.outcome == Inflater::Outcome::overLimit)
            return fail(sendCloseAndFail(closeCode::messageTooBig, "read limit exceeded", {}));
        if (result.outcome == Inflater::Outcome::failed) return fail(std::move(result.error));
    }
    return Message{type, message_.view()};
}

Result<FrameHeader> Link::nextFrame(ReadPhase phase) {
    for (;;) {
        HeaderParse parse = parseFrameHeader(reader_.buffered(), lastDataFrameFinal_, compressionAccepted_);
        switch (parse.outcome) {
            case HeaderParse::Outcome::complete:
                reader_.consume(parse.header.headerLength);
                return parse.header;
            case HeaderParse::Outcome::protocolError:
                return fail(sendCloseAndFail(closeCode::protocolError, parse.problems, parse.problems));
            case HeaderParse::Outcome::tooLong:
                return fail(sendCloseAndFail(closeCode::messageTooBig, "read limit exceeded", {}));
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
            auto st = writeControl(opcode::pong, body);
            // A close frame already sent means the link is on its way out; not this ping's fault.
            if (!st && !closeSent_) return st;
            return {};
        }
        default: break;
    }

    ClosePayload close = parseClosePayload(body);
    switch (close.outcome) {
        case ClosePayload::Outcome::badCode: {
            std::string problem = "bad close code " + std::to_string(close.code);
            return fail(sendCloseAndFail(closeCode::protocolError, problem, problem));
        }
        case ClosePayload::Outcome::invalidText: {
            constexpr std::string_view problem = "invalid utf8 payload in close frame";
            return fail(sendCloseAndFail(closeCode::protocolError, problem, problem));
        }
        case ClosePayload::Outcome::valid:
            break;
    }
    // The reply echoes the code alone; a frame without a code gets an empty reply.
    (void)writeControl(opcode::close, closePayload(close.code));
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

// Every transport read of the link goes through here, so a stop is seen between frames even
// when the peer never lets a read wait: a read that finds bytes waiting never waits at all.
Result<size_t> Link::readHeedingStop(std::span<char> buf, ReadPhase phase) {
    const bool begun = phase == ReadPhase::inMessage;
    if (!stopGraceEnd_ && waiter_->stopRequested()) {
        startGrace();
        // Bytes that had arrived when the stop came are still taken, in one read that cannot
        // wait (the stop ends its wait); they may begin a message.
        if (!begun) return inLinkTerms(transport_->read(buf));
    }
    if (stopGraceEnd_) {
        if (!begun || stopGraceEnd_->passed()) return fail(stoppedByRequest());
        transport_->setStopEnds(false);  // the grace alone bounds the rest of the message
        return inLinkTerms(transport_->read(buf));
    }
    auto r = readWatchingServer(buf);
    if (!r && r.error().is(ErrorKind::stopped)) {
        startGrace();
        if (!begun) return r;
        transport_->setStopEnds(false);
        r = transport_->read(buf);
    }
    return inLinkTerms(std::move(r));
}

// Through a proxy, each read waits at most until the keep-alive rule must look again; a ping
// goes out or the link fails there. The stop's grace replaces this read deadline with its own
// (startGrace), and its reads never come here. A direct link reads as it is: the kernel
// watches its peer.
Result<size_t> Link::readWatchingServer(std::span<char> buf) {
    if (!watch_) return transport_->read(buf);
    for (;;) {
        auto now = Deadline::Clock::now();
        KeepAliveStep step = keepAliveStep(*watch_, lastArrival_, lastPing_, now);
        switch (step.action) {
            case KeepAliveStep::Action::dead:
                return fail(silentServerError(watch_->detection));
            case KeepAliveStep::Action::ping:
                if (auto st = writeControl(opcode::ping, {}); !st) return fail(std::move(st.error()));
                // The next one counts from when this one went out, not from when it was due.
                lastPing_ = Deadline::Clock::now();
                continue;
            case KeepAliveStep::Action::wait:
                break;
        }
        transport_->setReadDeadline(Deadline::at(step.until));
        auto r = transport_->read(buf);
        if (r) lastArrival_ = Deadline::Clock::now();
        // The transport stays usable after its deadline: the rule decides what comes next.
        if (r || !r.error().is(ErrorKind::timeout)) return r;
    }
}

Result<size_t> Link::inLinkTerms(Result<size_t> r) {
    if (r) return r;
    if (r.error().is(ErrorKind::endOfStream)) return fail(abnormalClosure());
    if (r.error().is(ErrorKind::timeout) && stopGraceEnd_ && stopGraceEnd_->passed()) return fail(stoppedByRequest());
    return r;
}

// The grace runs from the moment the stop is first seen, whatever the socket does afterwards;
// it bounds every later read and control reply of the link.
void Link::startGrace() {
    if (stopGraceEnd_) return;
    stopGraceEnd_ = Deadline::after(grace_);
    transport_->setReadDeadline(*stopGraceEnd_);
}

Status Link::writeControl(int op, std::string_view payload) {
    if (payload.size() > maxControlPayload) return fail(websocketError("invalid control frame"));
    Deadline deadline = Deadline::after(1s);
    if (stopGraceEnd_) deadline = deadline.earliest(*stopGraceEnd_);
    // This link has one writer, its reading thread, so no write lock is needed.
    if (writeError_) return fail(*writeError_);

    std::array<unsigned char, 4> key;
    if (auto st = randomBytes(key); !st) return st;
    ControlFrame frame = encodeControlFrame(op, payload, key);

    transport_->setWriteDeadline(deadline);
    auto st = transport_->write(frame.view());
    // The deadline belongs to this frame alone: left in place, it would fail whatever the
    // transport writes later on its own, such as a TLS renegotiation during a read.
    transport_->setWriteDeadline(Deadline::none());
    if (!st) {
        writeError_ = st.error();
        return st;
    }
    if (op == opcode::close) {
        writeError_ = websocketError("close sent");
        closeSent_ = true;
    }
    return {};
}

Error Link::sendCloseAndFail(int code, std::string_view message, std::string_view reason) {
    (void)writeControl(opcode::close, closePayload(code, reason));
    return websocketError(message);
}

}  // namespace pc
