// Holds a TCP connection to its user timeout where the kernel does not: bytes written that the
// peer has not acknowledged for that long end the link.
//
// The kernel counts the user timeout from the first retransmission, and there it holds. But when
// the sends fail on the device itself (a firewall, a NAT or a full connection table there drops
// them), the data counts as never sent: the kernel probes with its window-probe timer instead,
// and every segment that arrives from the peer (its own retransmissions, say) restarts that
// timer's clock. While the peer keeps retransmitting, the link stays up far beyond the user
// timeout, or until the peer gives up. So the read's wait asks the kernel now and then instead,
// and only while something written may still wait for the peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/deadline.hpp"

namespace pc {

// One look at a socket's sending side (TCP_INFO).
struct AckReading {
    uint64_t bytesAcked = 0;   // acknowledged by the peer since the connection began
    bool outstanding = false;  // written bytes wait for the peer: sent unacknowledged, or not sent
};

// The decision from successive readings; does no I/O. A transport tells it of each write, wakes
// its read's wait at wakeAt(), takes a reading then (readAcks(), net/socketoptions.hpp), and
// hands it to dead().
class AckWatch {
public:
    using Clock = Deadline::Clock;
    // How often the wait looks while written bytes are outstanding.
    static constexpr Clock::duration lookInterval = std::chrono::seconds(1);

    // `limit`: how long written bytes may wait without any acknowledgement; zero watches nothing.
    explicit AckWatch(Clock::duration limit = Clock::duration::zero()) : limit_(limit) {}

    // Bytes were handed to the socket at `now`.
    void wrote(Clock::time_point now);

    // When the wait must next take a reading: none while nothing written can be outstanding.
    Deadline wakeAt() const;

    // The reading taken at `now` (at or after wakeAt()). True when the link is dead: bytes have
    // been outstanding for the limit, with nothing acknowledged meanwhile. Without a reading
    // (the kernel told nothing) it stops watching until the next write.
    bool dead(std::optional<AckReading> reading, Clock::time_point now);

private:
    Clock::duration limit_;
    bool watching_ = false;
    Clock::time_point since_{};  // the last sign of progress: the arming write, or an acknowledgement
    Clock::time_point nextLook_{};
    std::optional<uint64_t> bytesAcked_;  // at the last reading
};

}  // namespace pc
