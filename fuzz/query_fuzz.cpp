// Query multimaps: read, encode, read again must give the same multimap.
#include <cstdint>
#include <string>

#include "fuzzsupport.hpp"
#include "http/escape.hpp"
#include "http/query.hpp"

using pcfuzz::printable;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    pc::Query query = pc::parseQuery(raw);
    std::string encoded = pc::encodeQuery(query);
    pc::Query again = pc::parseQuery(encoded);
    FUZZ_CHECK(again == query, "%s encodes as %s, which reads as another multimap",
               printable(raw).c_str(), printable(encoded).c_str());
    FUZZ_CHECK(pc::encodeQuery(again) == encoded, "encoding of %s is not stable",
               printable(encoded).c_str());
    // Escaping one value and reading it back as a key gives the value.
    std::string escaped = pc::escape(raw, pc::URLPart::queryComponent);
    pc::Query single = pc::parseQuery(escaped + "=");
    FUZZ_CHECK(single.size() == 1 && single.begin()->first == raw, "%s escapes as %s",
               printable(raw).c_str(), printable(escaped).c_str());
    return 0;
}
