/*
 * Builds the proxy tunnels' error texts. Each builder assembles its message and passes it through
 * proxyError, which adds the single "proxy: " prefix and makes the Error.
 */
#include "proxy/proxyerror.hpp"

#include <string>

namespace pc {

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
    // The SOCKS5 texts reach makeError only through proxyError, so they get the prefix exactly
    // once.
    return proxyError(text);
}

Error socks5TransferError(std::string_view verb, std::string_view what, std::string_view proxy,
                          std::string_view cause) {
    std::string text = "failed to ";
    text += verb;
    text += ' ';
    text += what;
    // Any verb but "read" takes "to". For example, "read", "greeting", "p:1080" and "EOF" give
    // "proxy: failed to read greeting from SOCKS5 proxy at p:1080: EOF".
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

}  // namespace pc
