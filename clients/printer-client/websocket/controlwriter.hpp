// The control frames a link writes: pongs, pings through a proxy, close frames.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "net/transport.hpp"

namespace pc {

// Writes each control frame in one write, masked with a fresh key, under a deadline of its own
// (1 s from when it is composed), and keeps the link's write state: once a write has failed, or
// a close frame has gone out, every later write returns that state's error without writing.
// The link has one writer, its reading thread, so no lock is needed.
class ControlWriter {
public:
    // Writes a frame of opcode `op` with `payload` (at most 125 bytes: longer is refused with
    // "websocket: invalid control frame" and nothing is written). After a close frame the state
    // is "websocket: close sent".
    Status write(Transport& transport, int op, std::string_view payload);

    // Sends a close frame with `code` and `reason` (best effort; its failure is passed over) and
    // returns the link's error "websocket: <message>".
    Error closeAndFail(Transport& transport, int code, std::string_view message, std::string_view reason);

    // Whether a close frame has gone out: the link is on its way out.
    bool closeSent() const { return state_ == State::closeSent; }

private:
    enum class State { open, closeSent, failed };
    State state_ = State::open;
    Error failure_;  // State::failed: the first failed write's error
};

}  // namespace pc
