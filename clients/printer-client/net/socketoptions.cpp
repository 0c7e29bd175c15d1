#include "net/socketoptions.hpp"

// The kernel's header: the C library's struct tcp_info stops before the byte counters.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace pc {

void enableKeepAlive(int fd, std::chrono::seconds interval) {
    int on = 1, seconds = static_cast<int>(interval.count());
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
    // A system probe count of 0 (which the kernel accepts) makes the first expiry reset the
    // link without a probe: every quiet link would end after the idle time. One probe at least.
    int probes = 0;
    socklen_t length = sizeof probes;
    if (getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, &length) == 0 && probes == 0) {
        probes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    }

    // Keep-alive probes only go out while nothing sent is unacknowledged. A path that dies while
    // a pong is in flight is left to the retransmission timer, which with the kernel's defaults
    // gives up only after about 15 minutes. The user timeout ends such a link, and an idle one,
    // in the keep-alive detection time. The probe count is the connection's own (the system's
    // setting, read now), so both ways of dying are noticed alike. The socket transport holds
    // reads to the same limit where the kernel's clock restarts (sends dropped on the device).
    auto detection = detectionTime(fd, interval);
    if (!detection) return;
    unsigned int milliseconds = static_cast<unsigned int>(detection->count()) * 1000;
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds, sizeof milliseconds);
}

std::optional<std::chrono::seconds> detectionTime(int fd, std::chrono::seconds interval) {
    int probes = 0;
    socklen_t length = sizeof probes;
    if (getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, &length) != 0 || probes <= 0) return std::nullopt;
    return interval + interval * probes;
}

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

}  // namespace pc
