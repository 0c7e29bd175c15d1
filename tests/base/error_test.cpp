#include <gtest/gtest.h>

#include <cerrno>

#include "base/error.hpp"

namespace {

TEST(ErrorBuilders, TextsAndKinds) {
    struct Case {
        pc::Error error;
        std::string text;
        pc::ErrorKind kind;
    };
    const Case cases[] = {
        {pc::endOfStream(), "EOF", pc::ErrorKind::endOfStream},
        {pc::unexpectedEOF(), "unexpected EOF", pc::ErrorKind::unexpectedEOF},
        {pc::stoppedByRequest(), "stopped by request", pc::ErrorKind::stopped},
        {pc::tlsError("handshake failed"), "tls: handshake failed", pc::ErrorKind::other},
        {pc::tlsError("handshake deadline exceeded", pc::ErrorKind::timeout),
         "tls: handshake deadline exceeded", pc::ErrorKind::timeout},
        {pc::socks5Error("proxy.test:1080", "requires authentication"),
         "proxy: SOCKS5 proxy at proxy.test:1080 requires authentication", pc::ErrorKind::other},
        {pc::socks5TransferError("write", "greeting", "proxy.test:1080", "write: broken pipe"),
         "proxy: failed to write greeting to SOCKS5 proxy at proxy.test:1080: write: broken pipe",
         pc::ErrorKind::other},
        {pc::socks5TransferError("read", "connect reply", "proxy.test:1080", "EOF"),
         "proxy: failed to read connect reply from SOCKS5 proxy at proxy.test:1080: EOF",
         pc::ErrorKind::other},
        {pc::socks5AddressTypeError(9, "proxy.test:1080"),
         "proxy: got unknown address type 9 from SOCKS5 proxy at proxy.test:1080", pc::ErrorKind::other},
        {pc::abnormalClosure(), "websocket: close 1006 (abnormal closure): unexpected EOF",
         pc::ErrorKind::unexpectedEOF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.text, c.text);
        EXPECT_EQ(c.error.kind, c.kind) << c.text;
    }
}

TEST(ErrorBuilders, SystemErrorsInSmallLetters) {
    const std::pair<int, std::string> cases[] = {
        {ECONNREFUSED, "connection refused"},
        {ECONNRESET, "connection reset by peer"},
        {EPIPE, "broken pipe"},
        {ETIMEDOUT, "connection timed out"},
        {EBADF, "bad file descriptor"},
    };
    for (const auto& [errnum, text] : cases) {
        EXPECT_EQ(pc::errnoText(errnum), text);
        EXPECT_EQ(pc::syscallCause("connect", errnum), "connect: " + text);
    }
}

}  // namespace
