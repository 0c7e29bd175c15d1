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
    closeFrame,     // a close error (code in Error::closeCode)
    stopped,        // the stop request cut a wait short
};

struct Error {
    ErrorKind kind = ErrorKind::other;
    std::string text;
    int closeCode = 0;  // close errors only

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

// "websocket: " + message: the link's own errors.
Error websocketError(std::string_view message, ErrorKind kind = ErrorKind::other);

// "proxy: " + message: the proxy tunnels' own errors.
Error proxyError(std::string_view message);

// "proxy: SOCKS5 proxy at <proxy> <message>": what the SOCKS5 proxy answered.
Error socks5Error(std::string_view proxy, std::string_view message);

// "proxy: failed to <verb> <what> to|from SOCKS5 proxy at <proxy>: <cause>", "to" after the
// verb "write", "from" after "read": an exchange with the SOCKS5 proxy that did not happen.
Error socks5TransferError(std::string_view verb, std::string_view what, std::string_view proxy,
                          std::string_view cause);

// "proxy: got unknown address type <type> from SOCKS5 proxy at <proxy>".
Error socks5AddressTypeError(int type, std::string_view proxy);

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

// Name of a close code as the close error text shows it, or empty when the code has none.
std::string_view closeCodeName(int code);

// Whether a close frame received from the server may carry `code`.
bool closeCodeAccepted(int code);

// Close error: "websocket: close <code>[ (<name>)][: <text>]".
Error closeError(int code, std::string_view closeText);

// The stream ended before a close frame.
Error abnormalClosure();

}  // namespace pc
