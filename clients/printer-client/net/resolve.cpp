#include "net/resolve.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "base/ascii.hpp"
#include "base/filedescriptor.hpp"
#include "net/sockettransport.hpp"

namespace pc {

std::string Endpoint::text() const {
    return socketAddressText(reinterpret_cast<const sockaddr*>(&address), length);
}

namespace {

// The IPv4 and IPv6 addresses of a getaddrinfo answer, in its order.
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

// The endpoints of an IP literal, which needs no resolver and never blocks; none for a name.
std::vector<Endpoint> literalEndpoints(const std::string& host, const std::string& port, addrinfo hints) {
    hints.ai_flags |= AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return {};
    auto endpoints = endpointsOf(list);
    freeaddrinfo(list);
    return endpoints;
}

}  // namespace

Result<std::vector<Endpoint>> resolve(const std::string& host, const std::string& port,
                                      Deadline deadline, const Waiter& waiter) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    if (auto literal = literalEndpoints(host, port, hints); !literal.empty()) return literal;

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

}  // namespace pc
