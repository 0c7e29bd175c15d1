#include "net/tcp.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <atomic>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/ascii.hpp"
#include "base/filedescriptor.hpp"
#include "net/ipliteral.hpp"
#include "net/sockettransport.hpp"

namespace pc {
namespace {

using namespace std::chrono_literals;

constexpr auto fallbackDelay = 300ms;         // RFC 6555: head start of the first family
constexpr auto minimumAttemptTime = 2s;       // no address gets less, unless less is left

struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
    int family() const { return address.ss_family; }
    std::string text() const {
        return socketAddressText(reinterpret_cast<const sockaddr*>(&address), length);
    }
};

std::vector<Endpoint> endpointsOf(const addrinfo* list) {
    std::vector<Endpoint> out;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ||
            ai->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        Endpoint e;
        std::memcpy(&e.address, ai->ai_addr, ai->ai_addrlen);
        e.length = ai->ai_addrlen;
        out.push_back(e);
    }
    return out;
}

// One getaddrinfo call, shared by the thread that makes it and whoever waits for its answer
// (whichever lets go last frees it). The thread says it has ended on an eventfd, so that the
// wait for it is a wait like any other: the stop and the chores are looked after meanwhile.
struct Lookup {
    std::string host;
    std::string port;
    FileDescriptor ended;  // readable once `done`
    std::atomic<bool> done{false};
    // Written by the thread before `done`.
    int status = 0;
    int systemError = 0;
    addrinfo* result = nullptr;

    ~Lookup() {
        if (result) freeaddrinfo(result);
    }
};

// The lookup the process has under way. A dial that gives up on its lookup (a deadline, a stop)
// leaves it here to finish, so that a resolver that never returns holds one thread, not one
// per cycle.
std::shared_ptr<Lookup>& lookupUnderWay() {
    static std::shared_ptr<Lookup> lookup;
    return lookup;
}

Error lookupError(std::string_view host, std::string_view reason,
                  ErrorKind kind = ErrorKind::other) {
    std::string cause = "lookup ";
    cause += host;
    cause += ": ";
    cause += reason;
    return networkError("dial", "", cause, kind);
}

// Starts getaddrinfo for host:port on a thread of its own.
Result<std::shared_ptr<Lookup>> startLookup(const std::string& host, const std::string& port,
                                            const addrinfo& hints) {
    auto lookup = std::make_shared<Lookup>();
    lookup->host = host;
    lookup->port = port;
    lookup->ended.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!lookup->ended)
        return fail(lookupError(host, syscallCause("cannot start the resolver: eventfd", errno)));
    try {
        std::thread([lookup, hints] {
            addrinfo* list = nullptr;
            const char* node = lookup->host.empty() ? nullptr : lookup->host.c_str();
            int status = getaddrinfo(node, lookup->port.c_str(), &hints, &list);
            lookup->systemError = errno;
            lookup->status = status;
            lookup->result = list;
            lookup->done.store(true, std::memory_order_release);
            uint64_t one = 1;
            ssize_t w = ::write(lookup->ended.get(), &one, sizeof one);
            (void)w;
        }).detach();
    } catch (const std::system_error& e) {
        return fail(lookupError(host, syscallCause("cannot start the resolver", e.code().value())));
    }
    return lookup;
}

// Waits for `lookup` to end, at most until the deadline or the stop.
Status waitForLookup(const Lookup& lookup, const std::string& host, Deadline deadline,
                     const Waiter& waiter) {
    while (!lookup.done.load(std::memory_order_acquire)) {
        switch (waiter.wait(lookup.ended.get(), POLLIN, deadline, OnStop::endWait())) {
            case WaitEnd::ready: break;
            case WaitEnd::deadline: return fail(lookupError(host, timeoutCause, ErrorKind::timeout));
            case WaitEnd::stopped: return fail(stoppedByRequest());
            case WaitEnd::failed: return fail(lookupError(host, syscallCause("poll", errno)));
        }
    }
    return {};
}

// What getaddrinfo's answer means for the dial.
Result<std::vector<Endpoint>> endpointsOfAnswer(const Lookup& lookup, const std::string& host) {
    switch (lookup.status) {
        case 0: break;
        case EAI_NONAME:
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
            return fail(lookupError(host, "no such host"));
        case EAI_SYSTEM:
            return fail(lookupError(host, errnoText(lookup.systemError)));
        default:
            return fail(lookupError(host, lowerCase(gai_strerror(lookup.status))));
    }
    auto endpoints = endpointsOf(lookup.result);
    if (endpoints.empty()) return fail(lookupError(host, "no such host"));
    return endpoints;
}

// Resolves host (a name or an IP literal) with the system resolver, giving up at the deadline or
// the stop; see dialTCP for the lookups left under way.
Result<std::vector<Endpoint>> resolve(const std::string& host, const std::string& port,
                                      Deadline deadline, const Waiter& waiter) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;

    // An IP literal needs no resolver and never blocks.
    {
        addrinfo literalHints = hints;
        literalHints.ai_flags |= AI_NUMERICHOST;
        addrinfo* list = nullptr;
        if (!host.empty() && getaddrinfo(host.c_str(), port.c_str(), &literalHints, &list) == 0) {
            auto endpoints = endpointsOf(list);
            freeaddrinfo(list);
            if (!endpoints.empty()) return endpoints;
        }
    }

    std::shared_ptr<Lookup>& underWay = lookupUnderWay();
    if (underWay && (underWay->done.load(std::memory_order_acquire) || underWay->host != host ||
                     underWay->port != port)) {
        // An answer nobody waited for is stale; another name's lookup must end before this one
        // may start a thread.
        if (auto ended = waitForLookup(*underWay, host, deadline, waiter); !ended) return fail(std::move(ended.error()));
        underWay.reset();
    }
    if (!underWay) {
        auto started = startLookup(host, port, hints);
        if (!started) return fail(std::move(started.error()));
        underWay = std::move(*started);
    }
    std::shared_ptr<Lookup> lookup = underWay;
    if (auto ended = waitForLookup(*lookup, host, deadline, waiter); !ended) return fail(std::move(ended.error()));
    underWay.reset();
    return endpointsOfAnswer(*lookup, host);
}

// keepAliveInterval + keepAliveInterval x the socket's probe count.
std::optional<std::chrono::seconds> detectionTime(int fd) {
    int probes = 0;
    socklen_t length = sizeof probes;
    if (getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, &length) != 0 || probes <= 0) return std::nullopt;
    return keepAliveInterval + keepAliveInterval * probes;
}

void enableKeepAlive(int fd) {
    // Failures are left alone: keep-alive only shortens how long a vanished peer goes unseen.
    int on = 1, seconds = static_cast<int>(keepAliveInterval.count());
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
    // A system probe count of 0 (which the kernel accepts) makes the first expiry reset the
    // link without a probe: every quiet link would end after the idle time. One probe at least.
    int probes = 0;
    socklen_t length = sizeof probes;
    if (getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, &length) == 0 && probes == 0) {
        probes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    }

    // Keep-alive probes only go out while nothing sent is unacknowledged. A path that dies while
    // a pong is in flight is left to the retransmission timer, which with the kernel's defaults
    // gives up only after about 15 minutes. The user timeout ends such a link, and an idle one,
    // in the keep-alive detection time. The probe count is the connection's own (the system's
    // setting, read now), so both ways of dying are noticed alike. The socket transport holds
    // reads to the same limit where the kernel's clock restarts (sends dropped on the device).
    auto detection = detectionTime(fd);
    if (!detection) return;
    unsigned int milliseconds = static_cast<unsigned int>(detection->count()) * 1000;
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds, sizeof milliseconds);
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
            attemptDeadline = Deadline::none();
            if (overall.isSet()) {
                auto now = Deadline::Clock::now();
                auto left = overall.when() - now;
                auto share = left / static_cast<long>(remainingAddresses);
                if (share < minimumAttemptTime) share = std::min<Deadline::Clock::duration>(minimumAttemptTime, left);
                attemptDeadline = Deadline::at(now + share);
            }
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

}  // namespace

namespace {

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

    enableKeepAlive(socket->get());
    // Linux's default of 9 probes where the count cannot be read.
    auto detection = detectionTime(socket->get()).value_or(keepAliveInterval * 10);
    return TCPConnection{std::make_unique<SocketTransport>(std::move(*socket), waiter), detection};
}

}  // namespace pc
