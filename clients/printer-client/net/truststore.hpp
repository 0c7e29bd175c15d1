// The TLS client context: the trust store read once per process and the settings every
// connection shares.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "base/error.hpp"

namespace pc {

// The shared client context, built on first use from SSL_CERT_FILE (the bundle) and
// SSL_CERT_DIR (":"-separated directories whose every certificate file counts), each falling
// back to OpenSSL's default location when unset. Later changes of either take no effect.
// The bundle is read at once; a directory is listed at once, its files with a fresh hashed
// name ("HASH.N" made after the file last changed) are read when a chain first asks for that
// subject, and its other files are read at once with their certificates decoded only when a
// chain asks for their subject. Each file is read at most once per process, however many names
// it has. Only regular files are read, each opened without blocking, so a FIFO or a device
// among the entries neither holds the first TLS open nor counts. The context lives for the
// rest of the process.
Result<SSL_CTX*> sharedClientContext();

// The trust entries the context passed over and why, for a verification failure to name:
// "PATH (SSL_CERT_FILE): not a regular file but a FIFO", "PATH (SSL_CERT_DIR): open: permission
// denied", joined by "; ". Empty when none was, or before the context is built. A missing
// entry and a subdirectory of a certificate directory are not named. A hashed file that cannot
// be read is named once a chain has asked for it.
std::string skippedTrustEntries();

}  // namespace pc
