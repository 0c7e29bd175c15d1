#include "base/wait.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace pc {

const Waiter& Waiter::plain() {
    static const Waiter none;
    return none;
}

void Waiter::add(Chore& chore) {
    // A fixed table: the chores are known at start, and a wait must not allocate.
    if (choreCount_ == maxChores) std::abort();
    chores_[choreCount_++] = &chore;
}

WaitEnd Waiter::refuseWaitFromChore() const {
#ifdef PRINTER_CLIENT_CONTRACT_CHECKS
    static constexpr char text[] = "printer-client: a chore waited: a chore must never wait\n";
    [[maybe_unused]] ssize_t n = ::write(2, text, sizeof text - 1);
    std::abort();
#else
    errno = EDEADLK;
    return WaitEnd::failed;
#endif
}

void Waiter::runChores(const ChoreWait* wants, const pollfd* polled) const {
    // Set while a chore runs, so that a wait it enters is refused instead of recursing.
    inChore_ = true;
    for (size_t i = 0; i < choreCount_; ++i) {
        short revents = polled[i].revents;
        if (revents != 0 || wants[i].due.passed()) chores_[i]->run(revents);
    }
    inChore_ = false;
}

WaitEnd Waiter::wait(std::span<pollfd> fds, Deadline deadline, OnStop onStop) const {
    if (fds.size() > maxDescriptors) std::abort();
    if (inChore_) return refuseWaitFromChore();
    const bool watchStop = stop_ && onStop.watches();
    for (;;) {
        const bool stopRequested = watchStop && stop_->requested();
        // Once the wait is over anyway, one more look that does not sleep: bytes that have
        // arrived still win.
        const bool over = (stopRequested && onStop.endsNow()) || deadline.passed();

        //   all: | the step's fds | the stop's wake fd (until the stop) | one per chore |
        std::array<pollfd, maxDescriptors + 1 + maxChores> all;
        size_t count = 0;
        for (const pollfd& f : fds) all[count++] = {f.fd, f.events, 0};
        // The wake descriptor stays readable once the stop is set: watched only until then, or
        // the poll would never sleep again; a grace's end is a time like any other.
        if (watchStop && !stopRequested) all[count++] = {stop_->wakeFD(), POLLIN, 0};
        Deadline until = stopRequested ? deadline.earliest(onStop.graceEnd()) : deadline;
        const size_t choresAt = count;
        std::array<ChoreWait, maxChores> wants;
        for (size_t i = 0; i < choreCount_; ++i) {
            wants[i] = chores_[i]->wants();
            all[count++] = {wants[i].fd, wants[i].events, 0};
            until = until.earliest(wants[i].due);
        }

        int n = ::poll(all.data(), count, over ? 0 : until.pollTimeout());
        if (n < 0) {
            if (errno == EINTR) continue;  // the loop head looks at the stop and the deadline
            return WaitEnd::failed;
        }
        runChores(wants.data(), all.data() + choresAt);
        bool ready = false;
        for (size_t i = 0; i < fds.size(); ++i) {
            fds[i].revents = all[i].revents;
            ready = ready || fds[i].revents != 0;
        }
        if (ready) return WaitEnd::ready;
        if (stopEnds(onStop)) return WaitEnd::stopped;
        if (deadline.passed()) return WaitEnd::deadline;
    }
}

void Waiter::tend() const {
    if (choreCount_ == 0 || inChore_) return;
    std::array<pollfd, maxChores> all;
    std::array<ChoreWait, maxChores> wants;
    bool watched = false;
    for (size_t i = 0; i < choreCount_; ++i) {
        wants[i] = chores_[i]->wants();
        all[i] = {wants[i].fd, wants[i].events, 0};
        watched = watched || wants[i].fd >= 0;
    }
    // With no descriptor to look at, poll() would say nothing for a system call: a trust
    // store's listing tends the chores before each of its hundreds of entries.
    if (watched && ::poll(all.data(), choreCount_, 0) < 0) {
        for (size_t i = 0; i < choreCount_; ++i) all[i].revents = 0;
    }
    runChores(wants.data(), all.data());
}

void Waiter::keepUp() const {
    if (choreCount_ == 0) return;
    // A stop is told at once, not a look later: the manager may be waiting for STOPPING=1.
    const bool stopIsNew = !stopTended_ && stop_ && stop_->requested();
    const auto now = Deadline::Clock::now();
    if (!stopIsNew && now < nextLook_) return;
    stopTended_ = stopTended_ || stopIsNew;
    nextLook_ = now + keepUpInterval;
    tend();
}

}  // namespace pc
