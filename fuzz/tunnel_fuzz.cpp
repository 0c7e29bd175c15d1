// Proxy replies: the SOCKS5 exchange and the CONNECT answer on arbitrary bytes from the proxy.
// Properties: every failure has a text of the tunnels' forms; a SOCKS5 success reads exactly
// the reply it needs and not a byte of the tunnel after it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzzsupport.hpp"
#include "proxy/connecttunnel.hpp"
#include "proxy/socks5.hpp"
#include "support/memorytransport.hpp"

using pcfuzz::printable;

namespace {

constexpr std::string_view targets[] = {"push.test", "192.0.2.7", "2001:db8::7", "::ffff:192.0.2.7"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pcfuzz::FuzzInput in(data, size);
    uint8_t mode = in.byte();
    std::string_view reply = in.rest();
    bool socks = mode & 1;
    bool credentials = mode & 2;
    std::string_view target = targets[(mode >> 2) & 3];
    pctest::MemoryTransportOptions options;
    if (mode & 16) options.readSizes = {1};
    pctest::MemoryTransport transport({std::string(reply)}, options);
    auto state = transport.state();

    if (socks) {
        pc::SOCKS5Credentials c;
        if (credentials) c = {"user", "secret"};
        auto st = pc::socks5Handshake(transport, "127.0.0.1:1080", c, {std::string(target), "8085"});
        if (!st) {
            FUZZ_CHECK(st.error().text.starts_with("proxy: "), "SOCKS5 error %s",
                       printable(st.error().text).c_str());
            FUZZ_CHECK(st.error().text.find("secret") == std::string::npos ||
                           reply.find("secret") != std::string_view::npos,
                       "password shown");
        } else {
            // Shortest: 2 + 4 + 1 (empty name) + 2; longest: 2 + 2 (auth) + 4 + 1 + 255 + 2.
            FUZZ_CHECK(state->bytesRead >= 9 && state->bytesRead <= 266, "read %zu bytes",
                       state->bytesRead);
        }
        return 0;
    }

    auto proxy = pc::parseURL(credentials ? "http://user:secret@127.0.0.1:3128" : "http://127.0.0.1:3128");
    FUZZ_CHECK(proxy.has_value(), "proxy URL");
    auto st = pc::connectHandshake(transport, *proxy, {std::string(target), "8085"});
    if (!st) {
        const std::string& t = st.error().text;
        FUZZ_CHECK(!t.empty(), "empty CONNECT error");
        // A proxy may echo anything back; the password must not come from us.
        FUZZ_CHECK(t.find("secret") == std::string::npos || reply.find("secret") != std::string_view::npos,
                   "password shown");
    }
    return 0;
}
