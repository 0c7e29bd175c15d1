#include "net/transportbio.hpp"

#include <openssl/err.h>

#include <span>
#include <string_view>

namespace pc {

void RecordBoundary::feed(const unsigned char* p, size_t n) {
    while (n > 0) {
        if (bodyLeft_ > 0) {
            size_t take = n < bodyLeft_ ? n : bodyLeft_;
            bodyLeft_ -= take;
            p += take;
            n -= take;
            continue;
        }
        header_[headerHave_++] = *p++;
        --n;
        if (headerHave_ == 5) {
            bodyLeft_ = static_cast<size_t>(header_[3]) << 8 | header_[4];
            headerHave_ = 0;
        }
    }
}

BIO_METHOD* TransportBIO::method() {
    static BIO_METHOD* const made = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pc transport");
        BIO_meth_set_write(m, &TransportBIO::write);
        BIO_meth_set_read(m, &TransportBIO::read);
        BIO_meth_set_ctrl(m, &TransportBIO::control);
        BIO_meth_set_create(m, [](BIO* bio) {
            BIO_set_init(bio, 1);
            return 1;
        });
        return m;
    }();
    return made;
}

BIO* TransportBIO::newBIO() {
    BIO* bio = BIO_new(method());
    if (bio) BIO_set_data(bio, this);
    return bio;
}

void TransportBIO::clearErrors() {
    rd.innerError.reset();
    wr.innerError.reset();
    clearErrorQueue();
}

void TransportBIO::clearErrorQueue() {
    // Emptying the queue walks all its slots; looking at it costs a fraction of that, and it is
    // empty before nearly every call: this runs before every read of a record.
    if (ERR_peek_error() != 0) ERR_clear_error();
}

int TransportBIO::write(BIO* bio, const char* data, int len) {
    auto* self = static_cast<TransportBIO*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (len <= 0) return 0;
    auto status = self->inner_.write(std::string_view(data, static_cast<size_t>(len)));
    if (!status) {
        self->wr.innerError = std::move(status.error());
        return -1;
    }
    return len;
}

int TransportBIO::read(BIO* bio, char* data, int len) {
    auto* self = static_cast<TransportBIO*>(BIO_get_data(bio));
    ReadSide& rd = self->rd;
    BIO_clear_retry_flags(bio);
    if (len <= 0) return 0;
    if (rd.noWait) {
        BIO_set_retry_read(bio);
        return -1;
    }
    // One SSL_read takes record after record while they keep coming (key updates, tickets): a
    // stop must still end it between records.
    if (self->inner_.waiter().stopEnds(self->onStop_)) {
        if (rd.readSinceStop) {
            BIO_set_retry_read(bio);
            rd.innerError = stoppedByRequest();
            return -1;
        }
        rd.readSinceStop = true;
    }
    auto n = self->inner_.read(std::span<char>(data, static_cast<size_t>(len)));
    if (n) {
        rd.records.feed(reinterpret_cast<const unsigned char*>(data), *n);
        return static_cast<int>(*n);
    }
    Error e = std::move(n.error());
    if (e.is(ErrorKind::endOfStream)) {
        rd.sawEOF = true;
        rd.innerError = std::move(e);
        return 0;
    }
    // A passed deadline or a stop request leaves the connection usable: report "try again".
    if (e.is(ErrorKind::timeout) || e.is(ErrorKind::stopped)) BIO_set_retry_read(bio);
    rd.innerError = std::move(e);
    return -1;
}

long TransportBIO::control(BIO* bio, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return static_cast<TransportBIO*>(BIO_get_data(bio))->rd.sawEOF ? 1 : 0;
        default:
            return 0;
    }
}

}  // namespace pc
