#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace pc {

// The kernel's generator rather than OpenSSL's: a plain ws link then never starts OpenSSL's
// provider machinery, which would cost an idle client about 2 MiB of resident memory.
Status randomBytes(std::span<unsigned char> out) {
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("random source: " + syscallCause("getrandom", errno));
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

}  // namespace pc
