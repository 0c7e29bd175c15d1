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

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/linkreport.hpp"
#include "app/notifyenvironment.hpp"
#include "app/notifysocket.hpp"
#include "app/statustext.hpp"
#include "base/error.hpp"
#include "base/stop.hpp"
#include "base/wait.hpp"

namespace pc {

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
