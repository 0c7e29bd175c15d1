// The one wait of the client's thread of control: poll() over what the step at hand waits for,
// the stop request, and the chores that must go on meanwhile.
#pragma once

#include <poll.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <span>

#include "base/deadline.hpp"
#include "base/stop.hpp"

namespace pc {

// What a chore waits for: a descriptor and its poll() events (fd -1: none), and the latest
// time it must run (none: only when its descriptor is ready).
struct ChoreWait {
    int fd = -1;
    short events = 0;
    Deadline due = Deadline::none();
};

// Work the thread of control keeps doing while it waits for something else, such as telling
// the service manager that the loop still turns, or writing log entries that the log could
// not take at once. Chores run at the bottom of whatever the thread is doing: inside OpenSSL's
// callbacks, inside a lookup in the trust store, between two reads of a socket that never runs
// dry. So a chore
//   - touches nothing but its own state and its own descriptor (never the link, never the
//     waiter's other chores);
//   - clears the readiness it asked for (reads its descriptor dry, sends what was due), or every
//     poll() returns at once and the loop spins;
//   - never blocks and never waits: a wait entered from inside a chore is refused (in builds
//     with contract checks the process aborts; otherwise the wait fails with EDEADLK).
class Chore {
public:
    virtual ~Chore() = default;
    virtual ChoreWait wants() const = 0;
    // Called when its descriptor shows one of its events (`revents`), or with 0 once it is due.
    virtual void run(short revents) = 0;
};

// What the stop request does to a wait: each step names its choice.
class OnStop {
public:
    // The stop ends the wait at once (bytes that have arrived still win).
    static OnStop endWait() { return OnStop(Kind::endAtOnce, Deadline::none()); }
    // The stop does not end the wait: the step's own deadline bounds it.
    static OnStop keepWaiting() { return OnStop(Kind::ignore, Deadline::none()); }
    // The stop ends the wait once `graceEnd` has passed: for a step that finishes what it has
    // begun, for at most that long.
    static OnStop endWaitAt(Deadline graceEnd) { return OnStop(Kind::endAtGraceEnd, graceEnd); }

    // Whether a stop can end the wait at all.
    bool watches() const { return kind_ != Kind::ignore; }
    // Whether a stop already requested ends the wait now (its grace, if any, is over).
    bool endsNow() const { return kind_ == Kind::endAtOnce || (kind_ == Kind::endAtGraceEnd && grace_.passed()); }
    // The end of the grace; none unless endWaitAt().
    Deadline graceEnd() const { return grace_; }

private:
    enum class Kind { endAtOnce, ignore, endAtGraceEnd };
    OnStop(Kind kind, Deadline grace) : kind_(kind), grace_(grace) {}
    Kind kind_;
    Deadline grace_;
};

enum class WaitEnd {
    ready,     // one of the step's descriptors shows an event
    stopped,   // the stop request is set and the step's OnStop lets it end the wait
    deadline,  // the step's deadline passed
    failed,    // poll() failed, or the wait was entered from a chore; errno says why
};

// Every blocking step of the client waits here, so that whatever it waits for, the stop request
// can end it and the chores keep running.
class Waiter {
public:
    static constexpr size_t maxChores = 4;
    static constexpr size_t maxDescriptors = 4;  // of the step itself

    // A waiter that the stop request `stop` (if any) can end; no chores yet.
    explicit Waiter(const StopRequest* stop = nullptr) : stop_(stop) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // A waiter with neither a stop nor chores: plain poll() with a deadline.
    static const Waiter& plain();

    // Adds a chore, which must outlive the waiter; at most maxChores.
    void add(Chore& chore);

    const StopRequest* stop() const { return stop_; }
    bool stopRequested() const { return stop_ && stop_->requested(); }

    // Whether the stop request ends a wait under `onStop` now.
    bool stopEnds(OnStop onStop) const { return stop_ && onStop.watches() && stop_->requested() && onStop.endsNow(); }

    // Waits until one of `fds` (at most maxDescriptors; fd -1 is skipped) shows an event, with
    // their revents set; or until the stop request ends it as `onStop` says; or until `deadline`
    // passes. When several hold at once they win in that order: bytes that have arrived are
    // never dropped for a stop. Chores whose descriptor is ready or that are due run on the
    // way. A signal only makes it look again. Refused from inside a chore (see Chore).
    WaitEnd wait(std::span<pollfd> fds, Deadline deadline, OnStop onStop) const;

    // Waits for one descriptor: `fd` showing `events`.
    WaitEnd wait(int fd, short events, Deadline deadline, OnStop onStop) const {
        pollfd p{fd, events, 0};
        return wait(std::span<pollfd>(&p, 1), deadline, onStop);
    }

    // Runs, without waiting, the chores that are due or whose descriptor is ready: for a long
    // step that does not wait (reading a trust store, say).
    void tend() const;

    // The same for a step that makes progress without ever waiting (a socket that never runs
    // dry, a long inflation), called on its way as often as it likes: looks at the chores at
    // most every keepUpInterval, and at once when the stop request is new. Otherwise it costs
    // one read of the clock.
    void keepUp() const;
    static constexpr std::chrono::milliseconds keepUpInterval{10};

private:
    // Runs the chores whose wants `wants` and poll() results `revents` make due, as a chore.
    void runChores(const ChoreWait* wants, const pollfd* revents) const;
    // A wait entered from a chore: aborts where contracts are checked, else fails.
    WaitEnd refuseWaitFromChore() const;

    const StopRequest* stop_;
    std::array<Chore*, maxChores> chores_{};
    size_t choreCount_ = 0;
    mutable bool inChore_ = false;
    mutable bool stopTended_ = false;  // keepUp() has tended the chores since the stop came
    mutable Deadline::Clock::time_point nextLook_{};
};

}  // namespace pc
