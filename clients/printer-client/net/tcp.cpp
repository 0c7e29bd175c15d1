#include "net/tcp.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/filedescriptor.hpp"
#include "net/resolve.hpp"
#include "net/socketoptions.hpp"
#include "net/sockettransport.hpp"

namespace pc {
namespace {

using namespace std::chrono_literals;

constexpr auto fallbackDelay = 300ms;         // RFC 6555: head start of the first family
constexpr auto minimumAttemptTime = 2s;       // no address gets less, unless less is left

// The deadline of one connect: an even share of what is left of `overall` among the
// `remainingAddresses` still to try, but no less than minimumAttemptTime where that much is left.
Deadline attemptShare(const Deadline& overall, size_t remainingAddresses) {
    if (!overall.isSet()) return Deadline::none();
    auto now = Deadline::Clock::now();
    auto left = overall.when() - now;
    auto share = left / static_cast<long>(remainingAddresses);
    if (share < minimumAttemptTime) share = std::min<Deadline::Clock::duration>(minimumAttemptTime, left);
    return Deadline::at(now + share);
}

// One family's addresses, tried one after another.
struct Racer {
    std::vector<Endpoint> endpoints;
    size_t next = 0;
    bool started = false;
    bool done = false;
    bool connected = false;
    FileDescriptor socket;
    Endpoint current;
    Deadline attemptDeadline = Deadline::none();
    std::optional<Error> firstError;

    void failAttempt(Error e) {
        socket.reset();
        if (!firstError) firstError = std::move(e);
    }

    // Starts connecting to the next address; ends with a pending connect, a connection, or done.
    void advance(const Deadline& overall) {
        while (!connected) {
            if (next >= endpoints.size()) {
                done = true;
                return;
            }
            current = endpoints[next];
            size_t remainingAddresses = endpoints.size() - next;
            ++next;
            if (overall.passed()) {
                failAttempt(networkError("dial", current.text(), timeoutCause, ErrorKind::timeout));
                done = true;
                return;
            }
            attemptDeadline = attemptShare(overall, remainingAddresses);
            int fd = ::socket(current.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                              IPPROTO_TCP);
            if (fd < 0) {
                failAttempt(networkError("dial", current.text(), syscallCause("socket", errno)));
                continue;
            }
            socket.reset(fd);
            int rc;
            do {
                rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&current.address),
                               current.length);
            } while (rc < 0 && errno == EINTR);
            if (rc == 0) {
                connected = true;
                return;
            }
            if (errno == EINPROGRESS) return;
            failAttempt(networkError("dial", current.text(), syscallCause("connect", errno)));
        }
    }

    // The pending connect has shown activity: it either succeeded or failed.
    void settle(const Deadline& overall) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
        if (err == 0) {
            connected = true;
            return;
        }
        failAttempt(networkError("dial", current.text(), syscallCause("connect", err)));
        advance(overall);
    }

    void timeOut(const Deadline& overall) {
        failAttempt(networkError("dial", current.text(), timeoutCause, ErrorKind::timeout));
        advance(overall);
    }

    bool pending() const { return started && !done && !connected && socket; }
};

// One wait for the pending connects of both families, ended by the first that settles, an
// attempt's deadline, or the fallback's start (when `fallbackAt` is set); each connect that
// settled or timed out moves its family on to its next address.
Status awaitAttempts(Racer& primary, Racer& fallback, Deadline fallbackAt, Deadline deadline,
                     const Waiter& waiter) {
    pollfd fds[2];
    Racer* owners[2];
    nfds_t count = 0;
    Deadline wake = fallbackAt;
    for (Racer* r : {&primary, &fallback}) {
        if (!r->pending()) continue;
        fds[count] = {r->socket.get(), POLLOUT, 0};
        owners[count++] = r;
        wake = wake.earliest(r->attemptDeadline);
    }
    switch (waiter.wait(std::span<pollfd>(fds, count), wake, OnStop::endWait())) {
        case WaitEnd::ready:
        case WaitEnd::deadline:
            break;
        case WaitEnd::stopped:
            return fail(stoppedByRequest());
        case WaitEnd::failed:
            return fail(networkError("dial", primary.current.text(), syscallCause("poll", errno)));
    }
    for (nfds_t i = 0; i < count; ++i) {
        Racer& r = *owners[i];
        if (fds[i].revents != 0)
            r.settle(deadline);
        else if (r.attemptDeadline.passed())
            r.timeOut(deadline);
    }
    return {};
}

// Races the two families (RFC 6555) until one connects; the first family's first error when
// neither does.
Result<FileDescriptor> race(Racer& primary, Racer& fallback, Deadline deadline, const Waiter& waiter) {
    primary.started = true;
    primary.advance(deadline);
    // The head start runs from the first attempt's start, not from its failure: a first family
    // that hangs (black-holed IPv6) costs the other family 300 ms, not the attempt's whole share.
    auto fallbackAt = Deadline::Clock::now() + fallbackDelay;
    for (;;) {
        if (Racer* winner = primary.connected ? &primary : fallback.connected ? &fallback : nullptr)
            return std::move(winner->socket);
        bool fallbackIdle = !fallback.started && !fallback.endpoints.empty();
        if (primary.done && !fallbackIdle && (fallback.done || fallback.endpoints.empty())) {
            // The first family's first error tells the user most.
            return fail(std::move(primary.firstError ? *primary.firstError : *fallback.firstError));
        }
        // A failed first family hands over at once instead of waiting out the head start.
        if (fallbackIdle && (primary.done || Deadline::Clock::now() >= fallbackAt)) {
            fallback.started = true;
            fallback.advance(deadline);
            continue;
        }
        Deadline fallbackStart = fallbackIdle ? Deadline::at(fallbackAt) : Deadline::none();
        if (auto waited = awaitAttempts(primary, fallback, fallbackStart, deadline, waiter); !waited)
            return fail(std::move(waited.error()));
    }
}

}  // namespace

Result<TCPConnection> dialTCP(const HostPort& target, Deadline deadline, const Waiter& waiter) {
    // Only a decimal port in range is dialled; service names are not looked up.
    if (checkPort(target.port, dialPort).check != PortCheck::valid)
        return fail(networkError("dial", "", "lookup tcp/" + target.port + ": unknown port"));

    auto endpoints = resolve(target.host, target.port, deadline, waiter);
    if (!endpoints) return fail(std::move(endpoints.error()));

    // The first address's family goes first; the other family gets a delayed start.
    Racer primary, fallback;
    int firstFamily = endpoints->front().family();
    for (const auto& e : *endpoints)
        (e.family() == firstFamily ? primary : fallback).endpoints.push_back(e);
    auto socket = race(primary, fallback, deadline, waiter);
    if (!socket) return fail(std::move(socket.error()));

    enableKeepAlive(socket->get(), keepAliveInterval);
    // Linux's default of 9 probes where the count cannot be read.
    auto detection = detectionTime(socket->get(), keepAliveInterval).value_or(keepAliveInterval * 10);
    return TCPConnection{std::make_unique<SocketTransport>(std::move(*socket), waiter), detection};
}

}  // namespace pc
