// Server URLs: parse, render, parse again must give the same URL; masking never fails.
#include <cstdint>
#include <string>

#include "fuzzsupport.hpp"
#include "http/url.hpp"

using pcfuzz::printable;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)pc::maskSpans(text, text.size(), pc::urlSecretSpans(text));

    auto url = pc::parseURL(text);
    if (!url) {
        FUZZ_CHECK(url.error().text.starts_with("parse \""), "error %s",
                   printable(url.error().text).c_str());
        return 0;
    }
    (void)url->requestTarget();
    (void)url->hostname();
    (void)url->port();
    (void)pc::redactedURL(*url);
    (void)pc::parseQuery(url->rawQuery);

    std::string rendered = pc::renderURL(*url);
    auto again = pc::parseURL(rendered);
    FUZZ_CHECK(again.has_value(), "%s renders as %s, which does not parse: %s",
               printable(text).c_str(), printable(rendered).c_str(),
               printable(again.error().text).c_str());
    // The encodings a URL keeps of its own (rawPath, rawFragment) may be normalised by the
    // render; what the URL means may not change.
    const pc::URL& a = *url;
    const pc::URL& b = *again;
    bool same = a.scheme == b.scheme && a.opaque == b.opaque && a.username == b.username &&
                a.password == b.password && a.hasUserInfo == b.hasUserInfo &&
                a.hasPassword == b.hasPassword && a.host == b.host && a.path == b.path &&
                a.rawQuery == b.rawQuery && a.forceQuery == b.forceQuery &&
                a.fragment == b.fragment && a.requestTarget() == b.requestTarget();
    FUZZ_CHECK(same, "%s renders as %s, which parses to another URL", printable(text).c_str(),
               printable(rendered).c_str());
    FUZZ_CHECK(pc::renderURL(b) == rendered, "render of %s is not stable: %s",
               printable(rendered).c_str(), printable(pc::renderURL(b)).c_str());
    return 0;
}
