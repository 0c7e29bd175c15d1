#include "net/ackwatch.hpp"

// The kernel's header: the C library's struct tcp_info stops before the byte counters.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

namespace pc {

std::optional<AckReading> readAcks(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    // An older kernel fills less of the structure: without the counters it tells nothing.
    if (length < offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes)
        return std::nullopt;
    return AckReading{.bytesAcked = info.tcpi_bytes_acked,
                      .outstanding = info.tcpi_unacked > 0 || info.tcpi_notsent_bytes > 0};
}

std::chrono::milliseconds userTimeout(int fd) {
    unsigned int milliseconds = 0;
    socklen_t length = sizeof milliseconds;
    if (getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds, &length) != 0) return {};
    return std::chrono::milliseconds(milliseconds);
}

void AckWatch::wrote(Clock::time_point now) {
    // Already watching: the older bytes may still wait, and their time runs on.
    if (limit_ <= Clock::duration::zero() || watching_) return;
    watching_ = true;
    since_ = now;
    nextLook_ = std::min(now + lookInterval, since_ + limit_);
}

Deadline AckWatch::wakeAt() const { return watching_ ? Deadline::at(nextLook_) : Deadline::none(); }

bool AckWatch::dead(std::optional<AckReading> reading, Clock::time_point now) {
    if (!watching_) return false;
    if (!reading || !reading->outstanding) {
        // Everything written has been acknowledged (or nothing can be told): no more looks
        // until the next write.
        watching_ = false;
        if (reading) bytesAcked_ = reading->bytesAcked;
        return false;
    }
    // Progress happened at some moment since the last look; counting from now errs on the
    // side of a live link.
    if (bytesAcked_ && reading->bytesAcked != *bytesAcked_) since_ = now;
    bytesAcked_ = reading->bytesAcked;
    if (now - since_ >= limit_) return true;
    nextLook_ = std::min(now + lookInterval, since_ + limit_);
    return false;
}

}  // namespace pc
