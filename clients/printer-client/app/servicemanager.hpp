// Notifications to the service manager (systemd's notify protocol, spoken by hand): readiness,
// the link's state as a status line, the watchdog's beat, the stop.
//
// Each notification is one datagram to the AF_UNIX socket that NOTIFY_SOCKET names, made of
// assignments one per line:
//
//   +---------+----+----------------------------------------------------+
//   | READY=1 | \n | STATUS=connecting (attempt 1)                      |
//   +---------+----+----------------------------------------------------+
//
// A line feed starts a new assignment, so no outside text (a server's close reason, a proxy's
// reason phrase) ever reaches a datagram unescaped.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/linkreport.hpp"
#include "base/error.hpp"
#include "base/filedescriptor.hpp"
#include "base/stop.hpp"
#include "base/wait.hpp"

namespace pc {

// The longest watchdog period the client keeps: half of it, in the steady clock's units and
// added to any time of its life, still fits the clock. No manager asks for 73 years.
inline constexpr std::chrono::microseconds longestWatchdog =
    std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::duration::max() / 4);

// The service manager's own variables, which tell a service where and how to notify it; they
// are its protocol, not settings of the client.
struct ServiceManagerEnvironment {
    std::string notifySocket;              // NOTIFY_SOCKET; empty: nobody listens
    std::chrono::microseconds watchdog{0};  // WATCHDOG_USEC, when meant for us; 0: no watchdog

    // From the variables' values (nullptr: unset) for the process `self`. An empty
    // NOTIFY_SOCKET counts as unset. WATCHDOG_USEC counts when it is a positive decimal number
    // (held to longestWatchdog) and WATCHDOG_PID is unset or names `self`: a watchdog meant for another process (the
    // variables inherited through a shell, say) is not ours to feed.
    static ServiceManagerEnvironment from(const char* notifySocket, const char* watchdogUSec,
                                          const char* watchdogPID, pid_t self);
    // The same with this process's environment, read now.
    static ServiceManagerEnvironment fromProcess();
};

// The socket address that NOTIFY_SOCKET names: an absolute path, or "@name" for `name` in the
// abstract namespace.
struct NotifyAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

// Fails, with a text naming the variable's value, for any other form and for a name longer
// than the address has room for (107 bytes).
Result<NotifyAddress> notifyAddress(std::string_view notifySocket);

// The link's state as the status line shows it. Times are the wall clock's.
struct LinkState {
    enum class Phase { connecting, connected, disconnected, stopping };
    Phase phase = Phase::connecting;
    unsigned long attempt = 0;        // connecting
    std::string shownURL;             // connected: secrets already masked
    std::time_t since = 0;            // connected: when it opened; disconnected: when it failed
    unsigned long long messages = 0;  // connected
    std::time_t lastMessage = 0;      // connected, once messages > 0
    std::string reason;               // disconnected: the error's text, outside text included
    std::time_t nextAttempt = 0;      // disconnected
};

// The most bytes a status text takes (the service manager drops a datagram past 4 KiB).
inline constexpr size_t statusLimit = 1024;

// The status line of `state`, e.g. "connecting (attempt 3)", times in the log's form, local.
// Always one line of valid UTF-8, at most statusLimit bytes: the reason is quoted (escapes
// for line feeds, controls, bytes that are not UTF-8), and so is a URL that needs it; each is
// cut short, marked with "...", where it would not fit.
std::string statusText(const LinkState& state);

// A datagram socket to the service manager's notify socket. Sends never block: what the
// manager cannot take at once is dropped, and the sender is told so.
class NotifySocket {
public:
    enum class Delivery {
        taken,    // the manager's socket took the datagram
        dropped,  // its queue was full (a busy manager): nothing was sent
    };

    // Parses `notifySocket` and makes the socket; nothing is sent yet.
    static Result<NotifySocket> open(std::string_view notifySocket);

    // Sends `datagram` in one sendmsg. The error names NOTIFY_SOCKET's value and what is wrong
    // with it ("no such file or directory", "not a socket", "permission denied", ...).
    Result<Delivery> send(std::string_view datagram) const;

private:
    NotifySocket(FileDescriptor fd, NotifyAddress address, std::string name)
        : fd_(std::move(fd)), address_(address), name_(std::move(name)) {}
    FileDescriptor fd_;
    NotifyAddress address_;
    std::string name_;  // NOTIFY_SOCKET as given, for error texts
};

// Tells the service manager how the link fares, and keeps its watchdog fed. As a Chore of the
// process's Waiter it sends WATCHDOG=1 every half of WATCHDOG_USEC and a status refresh that
// is due, and sends STOPPING=1 once a wait sees the stop request, all from the one thread of
// control: a client whose loop no longer turns falls silent, and the manager restarts it.
struct NotifierTiming {
    // While messages flow, the status shows their count at most this often.
    std::chrono::milliseconds statusRefresh{5000};
    // How often READY=1 or STOPPING=1, while a busy manager has not taken them, is sent again.
    std::chrono::milliseconds retry{200};
    // How long they may wait so before the client says so in its log (once).
    std::chrono::milliseconds patience{30000};
};

class ServiceManagerNotifier final : public LinkReport, public Chore {
public:
    // What the notifier has to say to the operator: a line for the log, without its name.
    // Called from a chore: it must not wait.
    using Complaint = std::function<void(std::string_view text)>;

    // Sends READY=1 to the socket `env` names and returns the notifier; nullptr (no error)
    // when NOTIFY_SOCKET is not set. Fails when the socket cannot be used: the caller logs
    // the error once and runs on without notifications. READY=1 and STOPPING=1 are said once,
    // so while a busy manager takes nothing they stay due: they lead every later datagram and
    // are sent again every `timing.retry` until taken; past `timing.patience` `complain` hears
    // of it once. `stop`, when given, must outlive the notifier.
    static Result<std::unique_ptr<ServiceManagerNotifier>> start(
        const ServiceManagerEnvironment& env, const StopRequest* stop, NotifierTiming timing = {},
        Complaint complain = {});

    void connecting(unsigned long attempt) override;
    void connected(std::string_view shownURL) override;
    void message() override;
    void disconnected(std::string_view reason, std::chrono::nanoseconds retryIn) override;
    // Sends STOPPING=1 and the status "stopping", once; the status stays so from then on.
    void stopping() override;

    // Due at the next beat or pending refresh; watches the stop's wake descriptor until the
    // stop has been told.
    ChoreWait wants() const override;
    void run(short revents) override;

private:
    using Clock = std::chrono::steady_clock;
    ServiceManagerNotifier(NotifySocket socket, std::chrono::microseconds watchdog,
                           const StopRequest* stop, NotifierTiming timing, Complaint complain);
    // Sends `assignments` (may be empty) behind what is still owed, in one datagram.
    void send(std::string_view assignments, Clock::time_point now);
    // Makes `assignment` owed until the manager takes a datagram that carries it.
    void owe(std::string_view assignment, Clock::time_point now);
    void sendStatus(Clock::time_point now);
    void statusChanged();
    void beatIfDue(Clock::time_point now);
    void retryOwed(Clock::time_point now);

    NotifySocket socket_;
    Complaint complain_;
    std::string owed_;  // READY=1 / STOPPING=1 lines the manager has not taken yet
    Clock::time_point owedSince_;
    Clock::time_point lastTry_;
    bool complained_ = false;
    Clock::duration beatEvery_{0};  // zero: no watchdog
    const StopRequest* stop_;
    NotifierTiming timing_;
    LinkState state_;
    Clock::time_point lastBeat_;
    Clock::time_point lastStatus_;
    Clock::time_point lastMessageAt_;
    bool statusPending_ = false;
    bool stopTold_ = false;
};

}  // namespace pc
