// OpenSSL's way to the transport below TLS: a BIO whose reads and writes are the transport's,
// keeping what the transport said for the TLS transport to tell why a call failed.
#pragma once

#include <openssl/bio.h>

#include <cstddef>
#include <optional>

#include "base/error.hpp"
#include "base/wait.hpp"
#include "net/transport.hpp"

namespace pc {

// Tracks TLS record boundaries in the bytes received, so that the end of the TCP stream can
// be told apart: between records, or inside one (a cut record).
//   record: | type (1) | version (2) | length (2, big-endian) | body (length) |
class RecordBoundary {
public:
    // The next `n` bytes received.
    void feed(const unsigned char* p, size_t n);
    // Whether the bytes so far end with a whole record (or are none).
    bool atBoundary() const { return headerHave_ == 0 && bodyLeft_ == 0; }

private:
    unsigned char header_[5] = {};
    size_t headerHave_ = 0;
    size_t bodyLeft_ = 0;
};

// The BIO's side of one TLS connection over `inner`: what OpenSSL's reads and writes of the
// transport said last, and how the reads behave.
class TransportBIO {
public:
    struct ReadSide {
        std::optional<Error> innerError;  // what the inner transport said on the last read
        bool sawEOF = false;              // the inner transport's stream has ended
        bool noWait = false;  // answer "try again" instead of waiting for the transport
        bool readSinceStop = false;  // this read or handshake already took its one read after a stop
        RecordBoundary records;
    };
    struct WriteSide {
        std::optional<Error> innerError;  // what the inner transport said on the last write
    };

    // `inner` must outlive this object.
    explicit TransportBIO(Transport& inner) : inner_(inner) {}
    TransportBIO(const TransportBIO&) = delete;
    TransportBIO& operator=(const TransportBIO&) = delete;

    // A new BIO that reads and writes through this object, which must outlive it; nullptr when
    // OpenSSL cannot make one.
    BIO* newBIO();

    // The inner transport's OnStop, which the reads obey as its own waits do.
    void setOnStop(OnStop onStop) { onStop_ = onStop; }

    // Forgets what the inner transport said on earlier calls, and OpenSSL's queue of errors:
    // before each call into OpenSSL, so that what a failed call leaves behind is its own.
    void clearErrors();

    // Empties OpenSSL's queue of errors of this thread; cheap when it is empty already.
    static void clearErrorQueue();

    ReadSide rd;
    WriteSide wr;

private:
    static int write(BIO* bio, const char* data, int len);
    static int read(BIO* bio, char* data, int len);
    static long control(BIO* bio, int cmd, long num, void* ptr);
    static BIO_METHOD* method();

    Transport& inner_;
    OnStop onStop_ = OnStop::endWait();
};

}  // namespace pc
