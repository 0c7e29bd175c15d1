// The rule every transport read of an open link follows: the stop's, and, through a proxy, the
// keep-alive watch's.
#pragma once

#include <chrono>
#include <optional>
#include <span>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "net/transport.hpp"
#include "websocket/controlwriter.hpp"
#include "websocket/keepalive.hpp"

namespace pc {

// How long a message that has begun to arrive may still take after a stop request.
inline constexpr std::chrono::seconds stopGrace{5};

// What a link's reads follow, given when it is made.
struct ReadRules {
    // How long a message under way may still take after the stop is seen.
    std::chrono::milliseconds grace = stopGrace;
    // Through a proxy only: ping a quiet server, give it up when it stays silent.
    std::optional<KeepAliveWatch> keepAlive;
};

// Whether a data message has begun to arrive: a stop waits for one that has.
enum class ReadPhase { betweenMessages, inMessage };

// The one owner of an open link's read deadline and of its transport's OnStop. Every transport
// read of the link goes through read(), so a stop is seen between frames however fast they come:
//  - between messages the stop ends the read at once, with ErrorKind::stopped, after taking
//    what had already arrived in one read that does not wait;
//  - inside a message it starts the grace: the transport's waits, reads and control replies
//    alike, go on until the grace's end and then end with ErrorKind::stopped, which is what the
//    link reports: never a time-out;
//  - through a proxy each read waits at most until the keep-alive rule must look again; a ping
//    goes out (through `writer`) or the read fails with silentServerError() there. A direct link
//    reads as it is: the kernel watches its peer.
class ReadPolicy {
public:
    // The keep-alive's silence counts from here.
    explicit ReadPolicy(ReadRules rules);

    // One read of `transport` (as Transport::read) for a link in `phase`; the end of the stream
    // is the link's abnormal closure (code 1006).
    Result<size_t> read(Transport& transport, ControlWriter& writer, std::span<char> buf, ReadPhase phase);

    // Whether the stop has been seen: the link is on its way out.
    bool stopSeen() const { return graceEnd_.has_value(); }

private:
    void startGrace(Transport& transport);
    Result<size_t> readWatchingServer(Transport& transport, ControlWriter& writer, std::span<char> buf);

    ReadRules rules_;
    std::optional<Deadline> graceEnd_;  // set once the stop request has been seen
    Deadline::Clock::time_point lastArrival_;
    std::optional<Deadline::Clock::time_point> lastPing_;
};

}  // namespace pc
