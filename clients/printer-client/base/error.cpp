/*
 * Builds Error values: each helper fixes the text and the kind, and the network and errno helpers
 * compose texts from an operation, an address, a call name and errno.
 */
#include "base/error.hpp"

#include <cstring>

#include "base/ascii.hpp"

namespace pc {

Error makeError(std::string text, ErrorKind kind) { return Error{kind, std::move(text)}; }

Error tlsError(std::string_view message, ErrorKind kind) {
    std::string text = "tls: ";
    text += message;
    return makeError(std::move(text), kind);
}

Error endOfStream() { return makeError("EOF", ErrorKind::endOfStream); }

Error unexpectedEOF() { return makeError("unexpected EOF", ErrorKind::unexpectedEOF); }

Error stoppedByRequest() { return makeError("stopped by request", ErrorKind::stopped); }

Error networkError(std::string_view op, std::string_view address, std::string_view cause,
                   ErrorKind kind) {
    std::string text;
    // The 8 covers " tcp", the space and ": " (7 bytes) with one to spare.
    text.reserve(op.size() + address.size() + cause.size() + 8);
    text += op;
    text += " tcp";
    // An empty address leaves "<op> tcp: <cause>", with no doubled space.
    if (!address.empty()) {
        text += ' ';
        text += address;
    }
    text += ": ";
    text += cause;
    return makeError(std::move(text), kind);
}

std::string errnoText(int errnum) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    return lowerCase(strerror_r(errnum, buf, sizeof buf));
}

std::string syscallCause(std::string_view call, int errnum) {
    std::string text(call);
    text += ": ";
    text += errnoText(errnum);
    return text;
}

}  // namespace pc
