#include "base/error.hpp"

#include <cstring>

#include "base/ascii.hpp"

namespace pc {

Error makeError(std::string text, ErrorKind kind) { return Error{kind, std::move(text), 0}; }

Error websocketError(std::string_view message, ErrorKind kind) {
    std::string text = "websocket: ";
    text += message;
    return makeError(std::move(text), kind);
}

Error proxyError(std::string_view message) {
    std::string text = "proxy: ";
    text += message;
    return makeError(std::move(text));
}

Error socks5Error(std::string_view proxy, std::string_view message) {
    std::string text = "SOCKS5 proxy at ";
    text += proxy;
    text += ' ';
    text += message;
    return proxyError(text);
}

Error socks5TransferError(std::string_view verb, std::string_view what, std::string_view proxy,
                          std::string_view cause) {
    std::string text = "failed to ";
    text += verb;
    text += ' ';
    text += what;
    text += verb == "read" ? " from" : " to";
    text += " SOCKS5 proxy at ";
    text += proxy;
    text += ": ";
    text += cause;
    return proxyError(text);
}

Error socks5AddressTypeError(int type, std::string_view proxy) {
    std::string text = "got unknown address type " + std::to_string(type) + " from SOCKS5 proxy at ";
    text += proxy;
    return proxyError(text);
}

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
    text.reserve(op.size() + address.size() + cause.size() + 8);
    text += op;
    text += " tcp";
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

std::string_view closeCodeName(int code) {
    switch (code) {
        case 1000: return "normal";
        case 1001: return "going away";
        case 1002: return "protocol error";
        case 1003: return "unsupported data";
        case 1005: return "no status";
        case 1006: return "abnormal closure";
        case 1007: return "invalid payload data";
        case 1008: return "policy violation";
        case 1009: return "message too big";
        case 1010: return "mandatory extension missing";
        case 1011: return "internal server error";
        case 1015: return "TLS handshake error";
        default: return {};
    }
}

bool closeCodeAccepted(int code) {
    if (code >= 3000 && code <= 4999) return true;
    switch (code) {
        case 1000: case 1001: case 1002: case 1003: case 1007: case 1008:
        case 1009: case 1010: case 1011: case 1012: case 1013:
            return true;
        default:
            return false;
    }
}

Error closeError(int code, std::string_view closeText) {
    std::string text = "websocket: close " + std::to_string(code);
    if (auto name = closeCodeName(code); !name.empty()) {
        text += " (";
        text += name;
        text += ')';
    }
    if (!closeText.empty()) {
        text += ": ";
        text += closeText;
    }
    Error e = makeError(std::move(text), ErrorKind::closeFrame);
    e.closeCode = code;
    return e;
}

Error abnormalClosure() {
    Error e = closeError(1006, unexpectedEOF().text);
    e.kind = ErrorKind::unexpectedEOF;
    return e;
}

}  // namespace pc
