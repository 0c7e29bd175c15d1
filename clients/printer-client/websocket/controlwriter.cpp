#include "websocket/controlwriter.hpp"

#include <array>
#include <chrono>

#include "base/random.hpp"
#include "websocket/frame.hpp"

namespace pc {

namespace {
constexpr std::chrono::seconds controlWriteTime{1};
}  // namespace

Status ControlWriter::write(Transport& transport, int op, std::string_view payload) {
    if (payload.size() > maxControlPayload) return fail(websocketError("invalid control frame"));
    const Deadline deadline = Deadline::after(controlWriteTime);
    if (state_ == State::closeSent) return fail(websocketError("close sent"));
    if (state_ == State::failed) return fail(failure_);

    std::array<unsigned char, 4> key;
    if (auto st = randomBytes(key); !st) return st;
    ControlFrame frame = encodeControlFrame(op, payload, key);

    transport.setWriteDeadline(deadline);
    auto st = transport.write(frame.view());
    // The deadline belongs to this frame alone: left in place, it would fail whatever the
    // transport writes later on its own, such as a TLS renegotiation during a read.
    transport.setWriteDeadline(Deadline::none());
    if (!st) {
        state_ = State::failed;
        failure_ = st.error();
        return st;
    }
    if (op == opcode::close) state_ = State::closeSent;
    return {};
}

Error ControlWriter::closeAndFail(Transport& transport, int code, std::string_view message,
                                  std::string_view reason) {
    (void)write(transport, opcode::close, closePayload(code, reason));
    return websocketError(message);
}

}  // namespace pc
