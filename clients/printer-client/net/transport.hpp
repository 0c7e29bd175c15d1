// The byte stream a link runs on: plain TCP, TLS over any transport, or memory (tests).
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "base/deadline.hpp"
#include "base/error.hpp"

namespace pc {

// What may end a blocking step of a transport before it is done: its deadline passing, and
// for reads also the wake descriptor turning readable (a stop request). Bytes that have
// arrived always win over the wake-up, so a read never drops them.
struct WaitPolicy {
    Deadline deadline = Deadline::none();
    int wakeFD = -1;  // -1: nothing but the deadline ends the wait
};

class Transport {
public:
    virtual ~Transport() = default;

    // Reads at most buf.size() bytes (buf is not empty). Returns the count read, at least 1, or:
    //   ErrorKind::endOfStream   the peer ended the stream (TCP FIN, TLS close_notify), text "EOF";
    //   ErrorKind::unexpectedEOF the stream ended inside a unit of its own (a TLS record), "unexpected EOF";
    //   ErrorKind::timeout       the read deadline passed: network error with cause "i/o timeout";
    //   ErrorKind::stopped       the wake descriptor became readable before any byte arrived;
    //   otherwise a network error "read tcp LOCAL->REMOTE: read: <cause>".
    // How long it may wait is the read wait policy: the read deadline and the wake descriptor.
    virtual Result<size_t> read(std::span<char> buf) = 0;

    // Writes all of data before the write deadline, or fails with a network error
    // ("write tcp L->R: write: broken pipe", "... i/o timeout"). Never raises SIGPIPE.
    virtual Status write(std::string_view data) = 0;

    virtual void setReadDeadline(Deadline d) = 0;
    virtual void setWriteDeadline(Deadline d) = 0;
    // The descriptor whose readability ends a waiting read with ErrorKind::stopped, or -1 for
    // none (the default). Writes never look at it: their deadline bounds them.
    virtual void setWakeFD(int wakeFD) = 0;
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
