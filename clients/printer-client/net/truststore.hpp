// The TLS client context: the trust store read once per process and the settings every
// connection shares.
#pragma once

#include <openssl/ssl.h>

#include "base/error.hpp"

namespace pc {

// The shared client context, built on first use from SSL_CERT_FILE (the bundle) and
// SSL_CERT_DIR (":"-separated directories whose every certificate file counts), each falling
// back to OpenSSL's default location when unset. Later changes of either take no effect.
// The context lives for the rest of the process.
Result<SSL_CTX*> sharedClientContext();

}  // namespace pc
