// The byte stream a link runs on: plain TCP, TLS over any transport, or memory (tests).
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string_view>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/wait.hpp"

namespace pc {

// The longest a write may wait for room when no deadline of its own is set. Everything the
// client writes on a link is small (control frames, TLS records of its own); a peer that takes
// none of it for this long, with the socket's buffer full, has stopped reading.
inline constexpr std::chrono::seconds writeTimeLimit{10};

class Transport {
public:
    virtual ~Transport() = default;

    // Reads at most buf.size() bytes (buf is not empty). Returns the count read, at least 1, or:
    //   ErrorKind::endOfStream   the peer ended the stream (TCP FIN, TLS close_notify), text "EOF";
    //   ErrorKind::unexpectedEOF the stream ended inside a unit of its own (a TLS record), "unexpected EOF";
    //   ErrorKind::timeout       the read deadline passed: network error with cause "i/o timeout";
    //   ErrorKind::stopped       the stop request ended its wait (as the transport's OnStop
    //                            says) before any byte;
    //   otherwise a network error "read tcp LOCAL->REMOTE: read: <cause>".
    // Bytes that have arrived are taken even after a stop; only waiting for more ends.
    virtual Result<size_t> read(std::span<char> buf) = 0;

    // Writes all of data before the write deadline (writeTimeLimit from the call when none is
    // set), or fails with a network error ("write tcp L->R: write: broken pipe", "... i/o
    // timeout"), or with ErrorKind::stopped when the stop request ends a wait for room (as the
    // transport's OnStop says). Never raises SIGPIPE.
    virtual Status write(std::string_view data) = 0;

    virtual void setReadDeadline(Deadline d) = 0;
    virtual void setWriteDeadline(Deadline d) = 0;
    // What the stop request does to the transport's waits from now on; OnStop::endWait() when
    // it is made.
    virtual void setOnStop(OnStop onStop) = 0;
    // The waiter every wait of the transport goes through, given where its socket was made:
    // its chores run meanwhile, its stop request ends waits. It outlives the transport.
    virtual const Waiter& waiter() const = 0;
    void setDeadline(Deadline d) {
        setReadDeadline(d);
        setWriteDeadline(d);
    }

    // Ends the stream: TLS writes close_notify first (at most 5 s), then the socket is closed.
    // Idempotent; also done by the destructor.
    virtual void close() = 0;

    // "LOCAL->REMOTE" as network errors show it, for the layers above.
    virtual std::string addresses() const = 0;
};

}  // namespace pc
