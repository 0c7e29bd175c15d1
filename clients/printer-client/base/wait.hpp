// The one wait of the client's thread of control: poll() over what the step at hand waits for,
// the stop request, and the chores that must go on meanwhile.
#pragma once

#include <poll.h>

#include <array>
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
// not take at once. A chore never blocks and never waits through a Waiter itself.
class Chore {
public:
    virtual ~Chore() = default;
    virtual ChoreWait wants() const = 0;
    // Called when its descriptor shows one of its events (`revents`), or with 0 once it is due.
    virtual void run(short revents) = 0;
};

enum class WaitEnd {
    ready,     // one of the step's descriptors shows an event
    stopped,   // the stop request is set (only where the step lets it end the wait)
    deadline,  // the step's deadline passed
    failed,    // poll() failed; errno says why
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

    // Waits until one of `fds` (at most maxDescriptors; fd -1 is skipped) shows an event, with
    // their revents set; or, when `stopEnds`, until the stop request is set; or until `deadline`
    // passes. When several hold at once they win in that order: bytes that have arrived are
    // never dropped for a stop. Chores whose descriptor is ready or that are due run on the
    // way. A signal only makes it look again.
    WaitEnd wait(std::span<pollfd> fds, Deadline deadline, bool stopEnds) const;

    // Waits for one descriptor: `fd` showing `events`.
    WaitEnd wait(int fd, short events, Deadline deadline, bool stopEnds) const {
        pollfd p{fd, events, 0};
        return wait(std::span<pollfd>(&p, 1), deadline, stopEnds);
    }

    // Runs, without waiting, the chores that are due or whose descriptor is ready: for a long
    // step that does not wait (reading a trust store, say).
    void tend() const;

private:
    const StopRequest* stop_;
    std::array<Chore*, maxChores> chores_{};
    size_t choreCount_ = 0;
};

}  // namespace pc
