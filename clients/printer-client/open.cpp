#include "open.hpp"

namespace pc {
// Placeholder; replaced by the real open.
std::string_view userAgent() { return "printer-client/" PRINTER_CLIENT_VERSION; }
Result<Link> openLink(std::string_view, std::chrono::milliseconds) {
    return fail("malformed ws or wss URL");
}
}  // namespace pc
