#include "base/wait.hpp"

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

WaitEnd Waiter::wait(std::span<pollfd> fds, Deadline deadline, bool stopEnds) const {
    if (fds.size() > maxDescriptors) std::abort();
    const bool watchStop = stopEnds && stop_;
    for (;;) {
        // Once the wait is over anyway, one more look that does not sleep: bytes that have
        // arrived still win.
        const bool over = (watchStop && stop_->requested()) || deadline.passed();

        //   all: | the step's fds | the stop's wake fd (if watched) | one per chore |
        std::array<pollfd, maxDescriptors + 1 + maxChores> all;
        size_t count = 0;
        for (const pollfd& f : fds) all[count++] = {f.fd, f.events, 0};
        const size_t wakeAt = count;
        // The wake descriptor stays readable once the stop is set: watched only while it may end
        // the wait, or the poll would never sleep again.
        if (watchStop) all[count++] = {stop_->wakeFD(), POLLIN, 0};
        const size_t choresAt = count;
        std::array<ChoreWait, maxChores> wants;
        Deadline until = deadline;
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
        for (size_t i = 0; i < choreCount_; ++i) {
            short revents = all[choresAt + i].revents;
            if (revents != 0 || wants[i].due.passed()) chores_[i]->run(revents);
        }
        bool ready = false;
        for (size_t i = 0; i < fds.size(); ++i) {
            fds[i].revents = all[i].revents;
            ready = ready || fds[i].revents != 0;
        }
        if (ready) return WaitEnd::ready;
        if (watchStop && (all[wakeAt].revents != 0 || stop_->requested())) return WaitEnd::stopped;
        if (deadline.passed()) return WaitEnd::deadline;
    }
}

void Waiter::tend() const {
    std::array<pollfd, maxChores> all;
    std::array<ChoreWait, maxChores> wants;
    for (size_t i = 0; i < choreCount_; ++i) {
        wants[i] = chores_[i]->wants();
        all[i] = {wants[i].fd, wants[i].events, 0};
    }
    if (choreCount_ == 0) return;
    if (::poll(all.data(), choreCount_, 0) < 0) {
        for (size_t i = 0; i < choreCount_; ++i) all[i].revents = 0;
    }
    for (size_t i = 0; i < choreCount_; ++i)
        if (all[i].revents != 0 || wants[i].due.passed()) chores_[i]->run(all[i].revents);
}

}  // namespace pc
