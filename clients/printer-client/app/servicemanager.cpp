#include "app/servicemanager.hpp"

#include <poll.h>

#include <algorithm>
#include <ctime>

#include "base/timetext.hpp"

namespace pc {

Result<std::unique_ptr<ServiceManagerNotifier>> ServiceManagerNotifier::start(
    const ServiceManagerEnvironment& env, const StopRequest* stop, NotifierTiming timing,
    Complaint complain) {
    if (env.notifySocket.empty()) return nullptr;
    auto socket = NotifySocket::open(env.notifySocket);
    if (!socket) return fail(std::move(socket.error()));
    // The first send tells a socket that cannot be used from one that is merely busy.
    auto sent = socket->send("READY=1");
    if (!sent) return fail(std::move(sent.error()));
    std::unique_ptr<ServiceManagerNotifier> notifier(
        new ServiceManagerNotifier(std::move(*socket), env.watchdog, stop, timing, std::move(complain)));
    if (*sent == NotifySocket::Delivery::dropped) notifier->owe("READY=1", notifier->lastTry_);
    return notifier;
}

ServiceManagerNotifier::ServiceManagerNotifier(NotifySocket socket,
                                               std::chrono::microseconds watchdog,
                                               const StopRequest* stop, NotifierTiming timing,
                                               Complaint complain)
    : socket_(std::move(socket)), complain_(std::move(complain)), stop_(stop), timing_(timing) {
    if (watchdog.count() > 0) {
        // Half the time, as the manager asks; a watchdog shorter than this would spin.
        beatEvery_ = std::max<Clock::duration>(watchdog / 2, std::chrono::milliseconds(1));
    }
    lastBeat_ = lastStatus_ = lastTry_ = Clock::now();
}

void ServiceManagerNotifier::owe(std::string_view assignment, Clock::time_point now) {
    if (owed_.empty()) owedSince_ = now;
    if (!owed_.empty()) owed_ += '\n';
    owed_ += assignment;
}

void ServiceManagerNotifier::send(std::string_view assignments, Clock::time_point now) {
    lastTry_ = now;
    std::string datagram = owed_;
    if (!datagram.empty() && !assignments.empty()) datagram += '\n';
    datagram += assignments;
    // A socket that worked at the start and fails now (the manager gone) has nobody to tell:
    // the datagram is dropped like a busy manager's.
    auto sent = socket_.send(datagram);
    if (sent && *sent == NotifySocket::Delivery::taken) owed_.clear();
}

void ServiceManagerNotifier::retryOwed(Clock::time_point now) {
    if (owed_.empty() || now - lastTry_ < timing_.retry) return;
    send({}, now);
    if (owed_.empty() || complained_ || now - owedSince_ < timing_.patience) return;
    complained_ = true;
    if (complain_) {
        // Only the first line owed is named: READY=1, or STOPPING=1 when the start was told.
        std::string first = owed_.substr(0, owed_.find('\n'));
        complain_("service manager busy: " + first + " not taken for " +
                  durationText(timing_.patience) + ", still trying");
    }
}

void ServiceManagerNotifier::connecting(unsigned long attempt) {
    if (stopTold_) return;
    state_ = LinkState{.phase = LinkState::Phase::connecting, .attempt = attempt};
    statusChanged();
}

void ServiceManagerNotifier::connected(std::string_view shownURL) {
    if (stopTold_) return;
    state_ = LinkState{.phase = LinkState::Phase::connected,
                       .shownURL = std::string(shownURL),
                       .since = std::time(nullptr)};
    statusChanged();
}

void ServiceManagerNotifier::message() {
    if (stopTold_ || state_.phase != LinkState::Phase::connected) return;
    ++state_.messages;
    // One clock read a message: the wall time of the last one is worked out when it is shown.
    auto now = Clock::now();
    lastMessageAt_ = now;
    if (now - lastStatus_ >= timing_.statusRefresh)
        sendStatus(now);
    else
        statusPending_ = true;  // wants() makes it due at the end of the refresh time
    beatIfDue(now);
}

void ServiceManagerNotifier::disconnected(std::string_view reason,
                                          std::chrono::nanoseconds retryIn) {
    if (stopTold_) return;
    auto wallNow = std::chrono::system_clock::now();
    auto retryAt = wallNow + std::chrono::duration_cast<std::chrono::system_clock::duration>(retryIn);
    state_ = LinkState{.phase = LinkState::Phase::disconnected,
                       .since = std::chrono::system_clock::to_time_t(wallNow),
                       .reason = std::string(reason),
                       .nextAttempt = std::chrono::system_clock::to_time_t(retryAt)};
    statusChanged();
}

void ServiceManagerNotifier::stopping() {
    if (stopTold_) return;
    stopTold_ = true;
    statusPending_ = false;
    state_ = LinkState{.phase = LinkState::Phase::stopping};
    auto now = Clock::now();
    owe("STOPPING=1", now);
    send("STATUS=" + statusText(state_), now);
    lastStatus_ = now;
}

ChoreWait ServiceManagerNotifier::wants() const {
    ChoreWait w;
    // The wake descriptor stays readable once the stop is set: watched only until told.
    if (stop_ && !stopTold_) {
        w.fd = stop_->wakeFD();
        w.events = POLLIN;
    }
    if (beatEvery_.count() > 0) w.due = Deadline::at(lastBeat_ + beatEvery_);
    if (statusPending_) w.due = w.due.earliest(Deadline::at(lastStatus_ + timing_.statusRefresh));
    if (!owed_.empty()) w.due = w.due.earliest(Deadline::at(lastTry_ + timing_.retry));
    return w;
}

void ServiceManagerNotifier::run(short revents) {
    if (revents != 0) stopping();
    auto now = Clock::now();
    if (statusPending_ && now - lastStatus_ >= timing_.statusRefresh) sendStatus(now);
    beatIfDue(now);
    retryOwed(now);
}

void ServiceManagerNotifier::sendStatus(Clock::time_point now) {
    if (state_.phase == LinkState::Phase::connected && state_.messages > 0) {
        auto ago = std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - lastMessageAt_);
        state_.lastMessage = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - ago);
    }
    // Dropped when it fails: the next change or refresh says it again.
    send("STATUS=" + statusText(state_), now);
    lastStatus_ = now;
    statusPending_ = false;
}

void ServiceManagerNotifier::statusChanged() {
    auto now = Clock::now();
    sendStatus(now);
    beatIfDue(now);
}

void ServiceManagerNotifier::beatIfDue(Clock::time_point now) {
    if (beatEvery_.count() == 0 || now - lastBeat_ < beatEvery_) return;
    // Counted as sent when dropped too, or a manager that is busy would make the chore spin.
    send("WATCHDOG=1", now);
    lastBeat_ = now;
}

}  // namespace pc
