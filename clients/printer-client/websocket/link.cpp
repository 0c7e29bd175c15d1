#include "websocket/link.hpp"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include "base/random.hpp"
#include "base/utf8.hpp"
#include "websocket/inflate.hpp"

namespace pc {

namespace {

using namespace std::chrono_literals;

constexpr int closeProtocolError = 1002;
constexpr int closeMessageTooBig = 1009;
constexpr int closeNoStatus = 1005;

// Buffers that grew past this for one unusual message are given back before the next read,
// so a single large message does not pin its memory for the rest of the connection.
constexpr size_t keptCapacity = 1024 * 1024;

void putCode(char* out, int code) {
    out[0] = static_cast<char>(code >> 8);
    out[1] = static_cast<char>(code & 0xff);
}

// Whether the stop request's descriptor is readable now; never waits.
bool stopRequested(int wakeFD) {
    pollfd p{wakeFD, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}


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

Result<Message> Link::read(int wakeFD) {
    if (readError_) return fail(*readError_);
    auto message = readMessage(wakeFD);
    if (!message) {
        // Once the grace is over, whatever failed (a read or a reply cut by its deadline,
        // the peer giving up) failed because of the stop.
        if (stopGraceEnd_ && stopGraceEnd_->passed()) message = fail(stoppedByRequest());
        readError_ = message.error();
    }
    return message;
}

Result<Message> Link::readMessage(int wakeFD) {
    if (auto st = skipUnread(wakeFD); !st) return fail(std::move(st.error()));
    if (message_.capacity() > keptCapacity) message_.release();
    if (compressed_.capacity() > keptCapacity) compressed_.release();
    message_.clear();
    compressed_.clear();

    bool underway = false;
    bool compressed = false;
    MessageType type = MessageType::text;
    uint64_t total = 0;  // wire length so far
    for (;;) {
        auto h = nextFrame(underway, wakeFD);
        if (!h) return fail(std::move(h.error()));
        if (isControl(h->opcode)) {
            if (auto st = handleControl(*h, underway, wakeFD); !st) return fail(std::move(st.error()));
            continue;
        }
        // The header parser already refused a continuation with no message under way and a
        // new message inside one, so this is either the first frame or a continuation.
        if (h->opcode != opcode::continuation) {
            underway = true;
            type = h->opcode == opcode::binary ? MessageType::binary : MessageType::text;
            compressed = h->rsv1 && compressionAccepted_;
        }
        readFinal_ = h->fin;
        if (h->length > messageLimit - total) return fail(readLimitExceeded());
        total += h->length;
        if (auto st = readPayload(compressed ? compressed_ : message_, h->length, wakeFD); !st)
            return fail(std::move(st.error()));
        if (h->fin) break;
    }

    if (compressed) {
        if (!inflater_) inflater_ = std::make_unique<Inflater>();
        auto result = inflater_->inflateMessage(compressed_.view(), message_, messageLimit);
        if (result.outcome == Inflater::Outcome::overLimit) return fail(readLimitExceeded());
        if (result.outcome == Inflater::Outcome::failed) return fail(std::move(result.error));
    }
    return Message{type, message_.view()};
}

Result<FrameHeader> Link::nextFrame(bool underway, int wakeFD) {
    for (;;) {
        HeaderParse parse = parseFrameHeader(reader_.buffered(), readFinal_, compressionAccepted_);
        switch (parse.outcome) {
            case HeaderParse::Outcome::complete:
                reader_.consume(parse.header.headerLength);
                return parse.header;
            case HeaderParse::Outcome::protocolError:
                return fail(protocolError(parse.problems));
            case HeaderParse::Outcome::tooLong:
                return fail(readLimitExceeded());
            case HeaderParse::Outcome::needMore:
                break;
        }
        // A message has begun once the first byte of a data frame is here; control frames
        // between messages leave the link waiting for the next message.
        bool begun = underway ||
                     (reader_.size() > 0 && !isControl(static_cast<unsigned char>(reader_.buffered()[0]) & 0x0f));
        if (auto st = need(reader_.size() + 1, begun, wakeFD); !st) return fail(std::move(st.error()));
    }
}

Status Link::handleControl(const FrameHeader& h, bool underway, int wakeFD) {
    // The header parser bounds a control payload to 125 bytes, so it fits the buffer whole.
    if (auto st = need(h.length, underway, wakeFD); !st) return st;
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

    int code = closeNoStatus;
    std::string_view text;
    if (length >= 2) {
        code = static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]);
        text = body.substr(2);
        if (!closeCodeAccepted(code)) return fail(protocolError("bad close code " + std::to_string(code)));
        if (!validUTF8(text)) return fail(protocolError("invalid utf8 payload in close frame"));
    }
    // The reply echoes the code alone; a frame without a code gets an empty reply.
    char reply[2];
    putCode(reply, code);
    (void)writeControl(opcode::close, std::string_view(reply, code == closeNoStatus ? 0 : 2));
    return fail(closeError(code, text));
}

Status Link::readPayload(ByteBuffer& dst, uint64_t length, int wakeFD) {
    unreadPayload_ = length;
    while (unreadPayload_ > 0) {
        // Grows with the bytes that actually arrive: a large length in a header costs
        // nothing until its payload is here.
        std::span<char> room = dst.room(unreadPayload_, messageLimit);
        if (room.empty()) return fail(websocketError("out of memory for the message"));
        size_t got;
        if (reader_.size() > 0) {
            got = std::min(room.size(), reader_.size());
            std::memcpy(room.data(), reader_.buffered().data(), got);
            reader_.consume(got);
        } else if (room.size() >= reader_.capacity() / 2) {
            // Large remainders go straight from the transport into the message: one copy.
            auto r = receive(room, true, wakeFD);
            if (!r) return fail(std::move(r.error()));
            got = *r;
        } else {
            // Small remainders read ahead, so the next headers come in the same read.
            auto r = receive(reader_.freeSpace(), true, wakeFD);
            if (!r) return fail(std::move(r.error()));
            reader_.commit(*r);
            continue;
        }
        dst.commit(got);
        unreadPayload_ -= got;
    }
    return {};
}

Status Link::skipUnread(int wakeFD) {
    while (unreadPayload_ > 0) {
        if (reader_.size() == 0) {
            auto r = receive(reader_.freeSpace(), false, wakeFD);
            if (!r) return fail(std::move(r.error()));
            reader_.commit(*r);
        }
        size_t drop = std::min<uint64_t>(unreadPayload_, reader_.size());
        reader_.consume(drop);
        unreadPayload_ -= drop;
    }
    return {};
}

Status Link::need(size_t n, bool begun, int wakeFD) {
    while (reader_.size() < n) {
        std::span<char> room = reader_.freeSpace();
        if (room.empty()) return fail(websocketError("frame header larger than the read buffer"));
        auto r = receive(room, begun, wakeFD);
        if (!r) return fail(std::move(r.error()));
        reader_.commit(*r);
    }
    return {};
}

// Every transport read of the link goes through here, so a stop is seen between frames even
// when the peer never lets a read wait: a read that finds bytes waiting never looks at wakeFD.
Result<size_t> Link::receive(std::span<char> buf, bool begun, int wakeFD) {
    if (wakeFD >= 0 && !stopGraceEnd_ && stopRequested(wakeFD)) {
        startGrace();
        // Bytes that had arrived when the stop came are still taken, in one read that cannot
        // wait (wakeFD is readable); they may begin a message.
        if (!begun) return received(transport_->read(buf, wakeFD));
    }
    if (stopGraceEnd_) {
        if (!begun || stopGraceEnd_->passed()) return fail(stoppedByRequest());
        return received(transport_->read(buf, -1));
    }
    auto r = transport_->read(buf, wakeFD);
    if (!r && r.error().is(ErrorKind::stopped)) {
        startGrace();
        if (!begun) return r;
        r = transport_->read(buf, -1);
    }
    return received(std::move(r));
}

Result<size_t> Link::received(Result<size_t> r) {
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

    //  0x80|op | 0x80|len | key (4) | payload ^ key[i % 4]
    unsigned char frame[2 + 4 + maxControlPayload];
    frame[0] = static_cast<unsigned char>(0x80 | op);
    frame[1] = static_cast<unsigned char>(0x80 | payload.size());
    unsigned char* key = frame + 2;
    if (auto st = randomBytes(std::span<unsigned char>(key, 4)); !st) return st;
    for (size_t i = 0; i < payload.size(); ++i)
        frame[6 + i] = static_cast<unsigned char>(payload[i]) ^ key[i % 4];

    transport_->setWriteDeadline(deadline);
    auto st = transport_->write({reinterpret_cast<const char*>(frame), 6 + payload.size()});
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

Error Link::protocolError(std::string_view message) {
    char payload[maxControlPayload];
    putCode(payload, closeProtocolError);
    size_t textLength = std::min(message.size(), maxControlPayload - 2);
    std::memcpy(payload + 2, message.data(), textLength);
    (void)writeControl(opcode::close, std::string_view(payload, 2 + textLength));
    return websocketError(message);
}

Error Link::readLimitExceeded() {
    char payload[2];
    putCode(payload, closeMessageTooBig);
    (void)writeControl(opcode::close, std::string_view(payload, 2));
    return websocketError("read limit exceeded");
}

}  // namespace pc
