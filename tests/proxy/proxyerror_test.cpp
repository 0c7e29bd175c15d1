// The proxy tunnels' error texts.
#include <gtest/gtest.h>

#include "proxy/proxyerror.hpp"

namespace {

TEST(ProxyErrors, TextsOfTheSOCKS5Exchange) {
    // Each case pairs an error built by a helper with the exact text it must carry; the transfer
    // texts read "to" for a write and "from" for a read.
    const std::pair<pc::Error, std::string> cases[] = {
        {pc::proxyError("unknown scheme: https"), "proxy: unknown scheme: https"},
        {pc::socks5Error("proxy.test:1080", "requires authentication"),
         "proxy: SOCKS5 proxy at proxy.test:1080 requires authentication"},
        {pc::socks5TransferError("write", "greeting", "proxy.test:1080", "write: broken pipe"),
         "proxy: failed to write greeting to SOCKS5 proxy at proxy.test:1080: write: broken pipe"},
        {pc::socks5TransferError("read", "connect reply", "proxy.test:1080", "EOF"),
         "proxy: failed to read connect reply from SOCKS5 proxy at proxy.test:1080: EOF"},
        {pc::socks5AddressTypeError(9, "proxy.test:1080"),
         "proxy: got unknown address type 9 from SOCKS5 proxy at proxy.test:1080"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.text, text);
        // All five must come out as ErrorKind::other; streaming `text` into the failure tells
        // which case broke.
        EXPECT_EQ(error.kind, pc::ErrorKind::other) << text;
    }
}

}  // namespace
