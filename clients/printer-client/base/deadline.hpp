// A point on the steady clock that bounds a blocking step; "none" waits for ever.
#pragma once

#include <chrono>
#include <optional>

namespace pc {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    static Deadline none() { return Deadline{}; }
    static Deadline at(Clock::time_point when) { return Deadline{when}; }
    static Deadline after(Clock::duration d) { return Deadline{Clock::now() + d}; }

    bool isSet() const { return when_.has_value(); }
    Clock::time_point when() const { return *when_; }
    bool passed() const { return when_ && Clock::now() >= *when_; }

    // Milliseconds left, rounded up, for poll(): -1 without a deadline, 0 once passed.
    int pollTimeout() const {
        if (!when_) return -1;
        auto left = *when_ - Clock::now();
        if (left <= Clock::duration::zero()) return 0;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
    }

    // The earlier of two deadlines.
    Deadline earliest(const Deadline& other) const {
        if (!when_) return other;
        if (!other.when_) return *this;
        return *when_ <= *other.when_ ? *this : other;
    }

private:
    Deadline() = default;
    explicit Deadline(Clock::time_point when) : when_(when) {}
    std::optional<Clock::time_point> when_;
};

}  // namespace pc
