// Sec-WebSocket-Extensions lines: the list parser and the compression decision on arbitrary
// answer lines.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzzsupport.hpp"
#include "websocket/handshake.hpp"

using pcfuzz::printable;

namespace {

bool isTokenChar(char c) {
    static constexpr std::string_view separators = "()<>@,;:\\\"/[]?={} \t";
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && separators.find(c) == std::string_view::npos;
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!isTokenChar(c)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pcfuzz::FuzzInput in(data, size);
    pc::HTTPResponse answer;
    answer.status = 101;
    std::vector<pc::Extension> all;
    while (!in.empty()) {
        std::string_view line = in.field('\n');
        std::vector<pc::Extension> one;
        pc::parseExtensionLine(line, one);
        // Every extension read has a token name and token parameter names.
        for (const auto& e : one) {
            FUZZ_CHECK(isToken(e.name), "name %s from %s", printable(e.name).c_str(),
                       printable(line).c_str());
            for (const auto& [name, value] : e.params)
                FUZZ_CHECK(isToken(name), "parameter %s from %s", printable(name).c_str(),
                           printable(line).c_str());
        }
        // Lines add up: reading onto a list keeps what was there.
        size_t before = all.size();
        pc::parseExtensionLine(line, all);
        FUZZ_CHECK(all.size() == before + one.size(), "line %s read differently the second time",
                   printable(line).c_str());
        answer.headers.emplace_back("Sec-Websocket-Extensions", std::string(line));
    }

    auto compression = pc::compressionNegotiated(answer);
    // The first permessage-deflate among everything read decides.
    const pc::Extension* first = nullptr;
    for (const auto& e : all)
        if (e.name == "permessage-deflate") {
            first = &e;
            break;
        }
    if (!first) {
        FUZZ_CHECK(compression && !*compression, "compression without permessage-deflate");
    } else if (first->has("server_no_context_takeover") && first->has("client_no_context_takeover")) {
        FUZZ_CHECK(compression && *compression, "stateless permessage-deflate not accepted");
    } else {
        FUZZ_CHECK(!compression && compression.error().text == "websocket: invalid compression negotiation",
                   "permessage-deflate with context takeover accepted");
    }
    return 0;
}
