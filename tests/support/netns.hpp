// Test support: a bad network made on purpose. A test body runs inside a fresh network, mount
// and PID namespace (loopback up, its own TCP sysctls, its own /etc files by bind mount), where
// packet filter rules make a peer vanish, reset connections, black-hole one address family or
// lose packets at random. Only loopback addresses exist in there.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/filedescriptor.hpp"
#include "support/tempdir.hpp"

namespace pctest {

// Runs the current test again, in a child that owns a fresh network, mount and PID namespace
// (see rerun.hpp), passes on that run's output and outcome (failure or skip) and returns true:
// the body ends here. Inside that child it brings loopback up and returns false: the body goes
// on there. Skips the test, with the reason, where namespaces cannot be made (no root nor
// unprivileged user namespaces, no nft). Use it as the body's first line:
//     if (pctest::rerunInFreshNetwork()) return;
bool rerunInFreshNetwork();

// Writes a sysctl of the namespace, e.g. setSysctl("net/ipv4/tcp_keepalive_probes", "2").
bool setSysctl(std::string_view name, std::string_view value);
std::string sysctl(std::string_view name);

// Makes the namespace's loopback carry packets the size of an Ethernet link's (MTU 1500, no
// segmentation offload), so that a rule takes one segment at a time, not up to 64 KiB at once.
bool useEthernetSizedPackets();

// Puts `file` over `target` (e.g. /etc/resolv.conf) for this namespace only.
bool bindMount(const std::string& file, const std::string& target);

// What the namespace's name service files say (see ResolverJail).
struct ResolverFiles {
    std::string hosts = "127.0.0.1 localhost\n";  // /etc/hosts
    // /etc/hosts a FIFO that no one writes instead: every lookup blocks in its open() for good,
    // as behind a hung name-service module, and DNS is never asked.
    bool hostsNeverOpen = false;
    std::string resolverOptions;  // lines of /etc/resolv.conf after the name server's
};

// The namespace's name service, whatever the machine's own says: /etc/nsswitch.conf asks
// /etc/hosts, then DNS; /etc/resolv.conf names 127.0.0.53, where a socket takes every query and
// answers none, so that no ICMP error cuts a lookup short either. The files stay in place for
// the rest of the namespace's life.
class ResolverJail {
public:
    explicit ResolverJail(const ResolverFiles& files);
    bool ok() const { return error_.empty(); }
    // What could not be set up, when !ok().
    const std::string& error() const { return error_; }
    // The silent name server's socket: readable once a query has come.
    int nameServer() const { return nameServer_.get(); }

private:
    TempDir dir_;
    pc::FileDescriptor nameServer_;
    std::string error_;
};

// Which packets of a TCP port a rule takes.
enum class Direction { toPort, fromPort, both };

// Packet filter rules of the namespace, all in one table that goes away with the object. Rules
// sit on the receiving side (the input hook), so a sender never sees a local error: a dropped
// packet looks as if the network lost it. Only dropAtSender() acts on the sending side.
class PacketFilter {
public:
    PacketFilter();
    ~PacketFilter();
    PacketFilter(const PacketFilter&) = delete;
    PacketFilter& operator=(const PacketFilter&) = delete;

    bool ok() const { return ok_; }
    const std::string& lastError() const { return lastError_; }

    // Every packet to and/or from the port is lost: a peer that vanishes without FIN or RST.
    bool drop(int port, Direction direction = Direction::both);
    // Every packet to and/or from the port is dropped as it is sent (the output hook), as a
    // firewall, a NAT or a full connection table on the sender's own host does: the sender's
    // stack sees a local error and keeps the data as unsent.
    bool dropAtSender(int port, Direction direction = Direction::both);
    // Every packet to and/or from the port is answered with a TCP reset to its sender.
    bool reject(int port, Direction direction = Direction::both);
    // Connection attempts (SYN without ACK) of one family (AF_INET or AF_INET6) are lost.
    bool dropSYNs(int family);
    // `percent` of the packets to or from the port are lost, each direction alike.
    bool randomLoss(int percent, int port);
    // Removes every rule.
    bool clear();
    // Packets the rules have dropped or rejected so far.
    uint64_t packetsTaken();

private:
    bool nft(const std::string& command);
    bool ok_ = false;
    std::string lastError_;
};

// A TCP socket of the namespace as /proc/net/tcp{,6} shows it.
struct TCPSocket {
    int localPort = 0;
    int remotePort = 0;
    uint32_t unacknowledged = 0;  // bytes sent and not yet acknowledged (tx_queue)
};
std::vector<TCPSocket> tcpSockets();
// The connected socket whose remote port is `remotePort` (a client's side), if any.
std::optional<TCPSocket> clientSocketTo(int remotePort);

void sleepBriefly();

// Waits until `condition` holds, checking every 10 ms; false at the time-out.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        sleepBriefly();
    }
}

// Connection attempts seen on the loopback device: the time of every SYN (without ACK) sent
// to `port`, by family. Records from construction until destruction.
class SYNRecorder {
public:
    struct Attempt {
        std::chrono::steady_clock::time_point when;
        int family;  // AF_INET or AF_INET6
    };
    explicit SYNRecorder(int port);
    ~SYNRecorder();
    SYNRecorder(const SYNRecorder&) = delete;
    SYNRecorder& operator=(const SYNRecorder&) = delete;
    bool ok() const { return fd_ >= 0; }
    std::vector<Attempt> attempts();

private:
    struct State;
    int fd_ = -1;
    std::unique_ptr<State> state_;
};

}  // namespace pctest
