#include "tls.hpp"

namespace pc {
// Placeholder; replaced by the real TLS client.
Result<std::unique_ptr<Transport>> startTLS(std::unique_ptr<Transport> inner, std::string_view,
                                            Deadline) {
    inner->close();
    return fail("tls: not implemented");
}
}  // namespace pc
