#include "app/servicemanager.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/quote.hpp"
#include "base/timetext.hpp"

namespace pc {
namespace {

// A decimal number and nothing else; nullopt for anything else, overflow included.
template <class Number>
std::optional<Number> decimal(const char* text) {
    if (!text || !*text) return std::nullopt;
    std::string_view s(text);
    if (s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    Number value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// WATCHDOG_USEC as a period: a positive decimal number, held to longestWatchdog (a number too
// long for any integer included), so that no arithmetic on it can overflow.
std::optional<std::chrono::microseconds> watchdogPeriod(const char* text) {
    if (!text || !*text) return std::nullopt;
    std::string_view s(text);
    if (s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    if (s.find_first_not_of('0') == std::string_view::npos) return std::nullopt;  // zero
    std::uint64_t value = 0;
    const bool tooLong = std::from_chars(s.data(), s.data() + s.size(), value).ec != std::errc{};
    if (tooLong || value > static_cast<std::uint64_t>(longestWatchdog.count())) return longestWatchdog;
    return std::chrono::microseconds(static_cast<std::int64_t>(value));
}

std::string variableText(std::string_view notifySocket) {
    return "NOTIFY_SOCKET " + quote(notifySocket);
}

// Room of each outside text in a status line, so that the line's own words always fit.
constexpr size_t outsideTextLimit = 512;

std::string stamp(std::time_t t) {
    char out[20];
    formatStamp(t, out);
    return std::string(out, 19);  // without the trailing space
}

}  // namespace

ServiceManagerEnvironment ServiceManagerEnvironment::from(const char* notifySocket,
                                                          const char* watchdogUSec,
                                                          const char* watchdogPID, pid_t self) {
    ServiceManagerEnvironment env;
    if (notifySocket) env.notifySocket = notifySocket;
    auto usec = watchdogPeriod(watchdogUSec);
    if (!usec) return env;
    if (watchdogPID) {
        auto pid = decimal<pid_t>(watchdogPID);
        if (!pid || *pid != self) return env;
    }
    env.watchdog = *usec;
    return env;
}

ServiceManagerEnvironment ServiceManagerEnvironment::fromProcess() {
    return from(std::getenv("NOTIFY_SOCKET"), std::getenv("WATCHDOG_USEC"),
                std::getenv("WATCHDOG_PID"), ::getpid());
}

Result<NotifyAddress> notifyAddress(std::string_view notifySocket) {
    NotifyAddress a;
    a.address.sun_family = AF_UNIX;
    const bool abstract = !notifySocket.empty() && notifySocket[0] == '@';
    if (!abstract && (notifySocket.empty() || notifySocket[0] != '/'))
        return fail(variableText(notifySocket) +
                    ": neither an absolute path nor an abstract name (@name)");
    // A path keeps its terminating NUL; an abstract name takes the leading NUL's place of the @.
    constexpr size_t room = sizeof a.address.sun_path - 1;
    const size_t nameLength = abstract ? notifySocket.size() - 1 : notifySocket.size();
    if (nameLength > room)
        return fail(variableText(notifySocket) + ": name too long (" +
                    std::to_string(nameLength) + " bytes, at most " + std::to_string(room) + ")");
    std::copy(notifySocket.begin(), notifySocket.end(), a.address.sun_path);
    if (abstract) a.address.sun_path[0] = '\0';
    //   sockaddr_un: | sun_family | sun_path: "/run/x\0" or "\0name" (no terminator) |
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + notifySocket.size() +
                                      (abstract ? 0 : 1));
    return a;
}

std::string statusText(const LinkState& s) {
    using Phase = LinkState::Phase;
    switch (s.phase) {
        case Phase::connecting:
            return "connecting (attempt " + std::to_string(s.attempt) + ")";
        case Phase::connected: {
            std::string out = "connected to " + quoteWithin(s.shownURL, outsideTextLimit, true) +
                              " since " + stamp(s.since);
            if (s.messages == 0) return out + ", no messages yet";
            out += ", " + std::to_string(s.messages) + (s.messages == 1 ? " message" : " messages");
            return out + ", the last at " + stamp(s.lastMessage);
        }
        case Phase::disconnected:
            return "disconnected at " + stamp(s.since) + ": " +
                   quoteWithin(s.reason, outsideTextLimit, false) + "; next attempt at " +
                   stamp(s.nextAttempt);
        case Phase::stopping:
            return "stopping";
    }
    return {};
}

Result<NotifySocket> NotifySocket::open(std::string_view notifySocket) {
    auto address = notifyAddress(notifySocket);
    if (!address) return fail(std::move(address.error()));
    FileDescriptor fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(variableText(notifySocket) + ": " + syscallCause("socket", errno));
    return NotifySocket(std::move(fd), *address, std::string(notifySocket));
}

Result<NotifySocket::Delivery> NotifySocket::send(std::string_view datagram) const {
    iovec iov{const_cast<char*>(datagram.data()), datagram.size()};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_un*>(&address_.address);
    msg.msg_namelen = address_.length;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n;
    do {
        n = ::sendmsg(fd_.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return Delivery::taken;
    const int err = errno;
    // A manager that is busy: its queue is full, or the kernel has no buffer for us now.
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) return Delivery::dropped;
    std::string why;
    struct stat st;
    if (err == ECONNREFUSED && name_[0] == '/' && ::stat(name_.c_str(), &st) == 0 &&
        !S_ISSOCK(st.st_mode))
        why = "not a socket";
    else if (err == EPROTOTYPE)
        why = "not a datagram socket";
    else
        why = errnoText(err);
    return fail(variableText(name_) + ": " + why);
}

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
