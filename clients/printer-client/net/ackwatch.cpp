#include "net/ackwatch.hpp"

#include <algorithm>

namespace pc {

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
