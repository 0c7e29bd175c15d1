/*
 * Checks the error builders and the errno texts. Each builder gives a fixed text and an ErrorKind,
 * and syscallCause puts a call's name in front of the text that errnoText gives for an errno
 * value.
 */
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
        // The cause is exactly the call name, a colon and a space, then the errno text checked on
        // the line above.
        EXPECT_EQ(pc::syscallCause("connect", errnum), "connect: " + text);
    }
}

}  // namespace
