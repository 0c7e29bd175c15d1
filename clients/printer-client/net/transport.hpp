// The byte stream a link runs on: plain TCP, TLS over any transport, or memory (tests).
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "base/deadline.hpp"
#include "base/error.hpp"

namespace pc {

class Transport {
public:
    virtual ~Transport() = default;

    // Reads at most buf.size() bytes (buf is not empty). Returns the count read, at least 1, or:
    //   ErrorKind::endOfStream   the peer ended the stream (TCP FIN, TLS close_notify), text "EOF";
    //   ErrorKind::unexpectedEOF the stream ended inside a unit of its own (a TLS record), "unexpected EOF";
    //   ErrorKind::timeout       the read deadline passed: network error with cause "i/o timeout";
    //   ErrorKind::stopped       wakeFD (when >= 0) became readable before any byte arrived;
    //   otherwise a network error "read tcp LOCAL->REMOTE: read: <cause>".
    virtual Result<size_t> read(std::span<char> buf, int wakeFD = -1) = 0;

    // Writes all of data before the write deadline, or fails with a network error
    // ("write tcp L->R: write: broken pipe", "... i/o timeout"). Never raises SIGPIPE.
    virtual Status write(std::string_view data) = 0;

    virtual void setReadDeadline(Deadline d) = 0;
    virtual void setWriteDeadline(Deadline d) = 0;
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
