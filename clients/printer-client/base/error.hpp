// Error values of the client: a text, plus the few kinds callers must tell apart.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pc {

// Only the distinctions some caller branches on; everything else is `other`.
enum class ErrorKind {
    other,
    endOfStream,    // the peer ended the stream cleanly before the first byte of a read
    unexpectedEOF,  // the stream ended in the middle of something
    timeout,        // a deadline passed
    stopped,        // the stop request cut a wait short
};

struct Error {
    ErrorKind kind = ErrorKind::other;
    std::string text;

    bool is(ErrorKind k) const { return kind == k; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A plain error with `text` as its whole text.
Error makeError(std::string text, ErrorKind kind = ErrorKind::other);
inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::other) {
    return std::unexpected(makeError(std::move(text), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// "tls: " + message: the TLS layer's own errors.
Error tlsError(std::string_view message, ErrorKind kind = ErrorKind::other);

// "EOF": the peer ended the stream cleanly (ErrorKind::endOfStream).
Error endOfStream();

// "unexpected EOF": the stream ended in the middle of something (ErrorKind::unexpectedEOF).
Error unexpectedEOF();

// "stopped by request": the stop request ended a wait (ErrorKind::stopped).
Error stoppedByRequest();

// Network error: "<op> tcp[ <address>]: <cause>", e.g.
//   dial tcp 127.0.0.1:8085: connect: connection refused
//   read tcp 127.0.0.1:5000->127.0.0.1:8085: read: connection reset by peer
// `address` is the remote address for dial, "local->remote" for read and write, or empty.
Error networkError(std::string_view op, std::string_view address, std::string_view cause,
                   ErrorKind kind = ErrorKind::other);

// The system's text for `errnum`, in small letters: "connection refused".
std::string errnoText(int errnum);

// Cause of a failed system call: "<call>: " + errnoText(errnum).
std::string syscallCause(std::string_view call, int errnum);

// The cause text of a passed deadline.
inline constexpr std::string_view timeoutCause = "i/o timeout";

}  // namespace pc
