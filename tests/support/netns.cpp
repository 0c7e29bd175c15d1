/*
 * Builds a faulty network for tests. rerunInFreshNetwork() reruns the current test under unshare
 * with new network, mount and PID namespaces and brings loopback up in the child, where the other
 * helpers then act. ResolverJail writes name service files into a temporary directory, bind-mounts
 * them over /etc and binds a UDP socket that is never read. PacketFilter adds nft rules to one
 * table with input and output chains and deletes that table on destruction. SYNRecorder runs a
 * thread on a packet socket bound to loopback that logs SYNs to one port. External programs run
 * through run(), whose output gives error text and, for packetsTaken(), the rule counters.
 */
#include "support/netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/filedescriptor.hpp"
#include "support/process.hpp"
#include "support/rerun.hpp"

namespace pctest {
namespace {

using namespace std::chrono_literals;

// Marks the rerun child: rerunInFreshNetwork() compares childRole() with it to tell which side it
// is on.
constexpr const char* freshNetworkRole = "fresh-network";
constexpr const char* unshareProgram = "/usr/bin/unshare";
constexpr const char* nftProgram = "/usr/sbin/nft";
// Every rule goes into this one table, so clear() flushes just its two chains and the destructor
// removes everything with one delete.
constexpr const char* table = "inet netfaults";

// Runs a program to its end; its exit status (or -signal), with its output in `output`.
int run(std::vector<std::string> argv, std::string& output, std::chrono::milliseconds limit = 20s) {
    ChildProcess child({.argv = std::move(argv), .mergeStdout = true});
    auto status = child.wait(limit);
    output = child.output();
    // When wait gives no status, -1 is returned, which callers treat as failure like any nonzero
    // status.
    return status ? *status : -1;
}

// GTEST_SKIP() returns from the function it appears in, so after calling this helper the caller
// must still return on its own.
void skipTest(const std::string& reason) { GTEST_SKIP() << reason; }

// The unshare options that give a child namespaces of its own: plain ones as root, otherwise
// through a user namespace where the system allows unprivileged ones. Empty, with the reason in
// `why`, when neither works.
std::vector<std::string> namespaceOptions(std::string& why) {
    if (access(unshareProgram, X_OK) != 0) {
        why = "unshare (util-linux) is not installed";
        return {};
    }
    if (access(nftProgram, X_OK) != 0) {
        why = "nft (nftables) is not installed";
        return {};
    }
    // With --pid, --fork makes the command the new PID namespace's first process, and --mount-proc
    // gives it a /proc for that namespace.
    std::vector<std::string> options = {"--net", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc"};
    // Without root, a user namespace mapped to root supplies the privileges that the other
    // namespaces and the later nft, mount and ioctl calls need.
    if (geteuid() != 0) options.insert(options.begin(), {"--user", "--map-root-user"});
    std::vector<std::string> probe = {unshareProgram};
    probe.insert(probe.end(), options.begin(), options.end());
    // The probe wraps the same options around a command that does nothing, so a nonzero status
    // means the namespaces cannot be made here; its output becomes the skip reason.
    probe.push_back("/bin/true");
    std::string output;
    if (run(probe, output) != 0) {
        why = "cannot create network namespaces here (they need root, or unprivileged user "
              "namespaces): " + output;
        return {};
    }
    return options;
}

// One ioctl on the namespace's loopback interface: `request` is named "lo" here.
bool loopbackIoctl(unsigned long command, ifreq& request) {
    pc::FileDescriptor fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    // Copying at most IFNAMSIZ - 1 bytes leaves the last byte of the callers' zero-initialised
    // ifreq as the terminator.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    return ioctl(fd.get(), command, &request) == 0;
}

bool bringLoopbackUp() {
    ifreq request{};
    // The flags are read first so that setting IFF_UP keeps every other flag as it was.
    if (!loopbackIoctl(SIOCGIFFLAGS, request)) return false;
    request.ifr_flags |= IFF_UP;
    return loopbackIoctl(SIOCSIFFLAGS, request);
}

}  // namespace

bool rerunInFreshNetwork() {
    if (childRole() == freshNetworkRole) {
        // The namespace ends with this process: nothing started in it outlives a crash here.
        static const bool ready = bringLoopbackUp();
        EXPECT_TRUE(ready) << "cannot bring the namespace's loopback up";
        // Returns false only when loopback is up, so the body runs on; otherwise the failure is
        // recorded and the body ends.
        return !ready;
    }
    std::string why;
    std::vector<std::string> launcher = namespaceOptions(why);
    if (launcher.empty()) {
        // The skip is recorded here, and returning true makes the caller's body return.
        skipTest(why);
        return true;
    }
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // The child is the first process of a new PID namespace, so every process a test starts in
    // there ends with it, whatever way it ends.
    launcher.insert(launcher.begin(), unshareProgram);
    RerunOutcome outcome = rerunInChild({.role = freshNetworkRole, .launcher = std::move(launcher)});
    // Copies the child's output to this process's stdout so that its logs and failures appear in
    // this run.
    std::fwrite(outcome.output.data(), 1, outcome.output.size(), stdout);
    std::fflush(stdout);
    // A nonzero or missing status is a failure; a zero status is then checked for a skip and for a
    // pass, so a child that exits 0 without running the test still fails.
    if (outcome.status != 0) {
        ADD_FAILURE() << name << " failed inside its network namespace (status "
                      << (outcome.status ? std::to_string(*outcome.status) : std::string("none")) << ")";
    } else if (outcome.skipped()) {
        skipTest("skipped inside the network namespace; see its output");
    } else if (!outcome.passed()) {
        ADD_FAILURE() << name << " did not run inside its network namespace";
    }
    return true;
}

bool setSysctl(std::string_view name, std::string_view value) {
    std::ofstream file("/proc/sys/" + std::string(name));
    file << value;
    file.close();
    // Success also requires the value read back to equal the one written.
    return file.good() && sysctl(name) == value;
}

std::string sysctl(std::string_view name) {
    std::ifstream file("/proc/sys/" + std::string(name));
    std::string value;
    // Only the first line, without its newline, so it compares directly with a value written
    // without one.
    std::getline(file, value);
    return value;
}

bool useEthernetSizedPackets() {
    ifreq mtu{};
    mtu.ifr_mtu = 1500;
    // Each ioctl runs even if an earlier one failed, and done stays true only if all three
    // succeed.
    bool done = loopbackIoctl(SIOCSIFMTU, mtu);
    for (uint32_t command : {ETHTOOL_STSO, ETHTOOL_SGSO}) {
        // A value of 0 turns TSO, then GSO, off, so the stack stops building segments larger than
        // the MTU.
        ethtool_value off{command, 0};
        ifreq request{};
        request.ifr_data = reinterpret_cast<char*>(&off);
        // The call comes first in the && so that it runs even after an earlier failure.
        done = loopbackIoctl(SIOCETHTOOL, request) && done;
    }
    return done;
}

bool bindMount(const std::string& file, const std::string& target) {
    return ::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

ResolverJail::ResolverJail(const ResolverFiles& files) {
    nameServer_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    inet_pton(AF_INET, "127.0.0.53", &address.sin_addr);
    // A failed socket() also lands here, with errno set by socket() itself.
    if (!nameServer_ || bind(nameServer_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error_ = std::string("cannot bind the silent name server to 127.0.0.53:53: ") + std::strerror(errno);
        return;
    }
    // Each temporary stream closes at the end of its statement, so the files are complete before
    // anything is mounted over /etc.
    std::ofstream(dir_.file("nsswitch.conf")) << "hosts: files dns\n";
    std::ofstream(dir_.file("resolv.conf")) << "nameserver 127.0.0.53\n" << files.resolverOptions;
    if (files.hostsNeverOpen) {
        // A FIFO with no writer makes every open() for reading block, which gives the hung lookup
        // the option asks for.
        if (mkfifo(dir_.file("hosts").c_str(), 0644) != 0) {
            error_ = std::string("cannot make the hosts FIFO: ") + std::strerror(errno);
            return;
        }
    } else {
        std::ofstream(dir_.file("hosts")) << files.hosts;
    }
    // Stops at the first mount that fails; the earlier mounts stay in place and error_ names the
    // one that failed.
    for (const char* name : {"nsswitch.conf", "resolv.conf", "hosts"}) {
        std::string target = std::string("/etc/") + name;
        if (!bindMount(dir_.file(name), target)) {
            error_ = "cannot bind-mount " + dir_.file(name) + " over " + target + ": " + std::strerror(errno);
            return;
        }
    }
}

PacketFilter::PacketFilter() {
    // The && chain stops at the first failing command, so ok_ is true only when the table and both
    // hooked chains were all added.
    ok_ = nft(std::string("add table ") + table) &&
          nft(std::string("add chain ") + table + " input { type filter hook input priority 0 ; }") &&
          nft(std::string("add chain ") + table + " output { type filter hook output priority 0 ; }");
}

PacketFilter::~PacketFilter() {
    // Deletes the table, with every rule in it, only when construction fully succeeded.
    if (ok_) nft(std::string("delete table ") + table);
}

bool PacketFilter::nft(const std::string& command) {
    std::string output;
    // The whole command goes to nft as one argument. On failure, its output is kept in lastError_
    // and the test is marked failed but keeps running.
    if (run({nftProgram, command}, output) == 0) return true;
    lastError_ = "nft " + command + ": " + output;
    ADD_FAILURE() << lastError_;
    return false;
}

namespace {

std::vector<std::string> portMatches(int port, Direction direction) {
    std::vector<std::string> out;
    // For port 8080, toPort yields only "tcp dport 8080", fromPort only "tcp sport 8080", and both
    // yields the two, each becoming its own rule.
    if (direction != Direction::fromPort) out.push_back("tcp dport " + std::to_string(port));
    if (direction != Direction::toPort) out.push_back("tcp sport " + std::to_string(port));
    return out;
}

}  // namespace

bool PacketFilter::drop(int port, Direction direction) {
    bool all = true;
    // Every match is tried even after a failure; the result is true only when each rule was added.
    for (const auto& match : portMatches(port, direction))
        all = nft(std::string("add rule ") + table + " input " + match + " counter drop") && all;
    return all;
}

bool PacketFilter::dropAtSender(int port, Direction direction) {
    bool all = true;
    for (const auto& match : portMatches(port, direction))
        all = nft(std::string("add rule ") + table + " output " + match + " counter drop") && all;
    return all;
}

bool PacketFilter::reject(int port, Direction direction) {
    bool all = true;
    // Same as drop(), but each matching packet is answered with a TCP reset instead of vanishing.
    for (const auto& match : portMatches(port, direction))
        all = nft(std::string("add rule ") + table + " input " + match + " counter reject with tcp reset") && all;
    return all;
}

bool PacketFilter::dropSYNs(int family) {
    std::string protocol = family == AF_INET6 ? "ipv6" : "ipv4";
    // The mask keeps SYN and ACK; equal to SYN alone, it matches an opening handshake packet but
    // not the SYN-ACK reply.
    return nft(std::string("add rule ") + table + " input meta nfproto " + protocol +
               " tcp flags & (syn | ack) == syn counter drop");
}

bool PacketFilter::randomLoss(int percent, int port) {
    // Every packet passes the input hook once, so one rule per direction loses `percent` of each.
    bool all = true;
    // With percent 30, a packet is dropped when a random number in 0..99 falls below 30, so about
    // 30 packets in 100 per direction.
    for (const auto& match : portMatches(port, Direction::both))
        all = nft(std::string("add rule ") + table + " input " + match + " numgen random mod 100 < " +
                  std::to_string(percent) + " counter drop") &&
              all;
    return all;
}

bool PacketFilter::clear() {
    // Flushing keeps the table and chains, so rules can be added again and the destructor still
    // deletes the table.
    return nft(std::string("flush chain ") + table + " input") &&
           nft(std::string("flush chain ") + table + " output");
}

uint64_t PacketFilter::packetsTaken() {
    std::string output;
    // A failed listing counts as no packets taken.
    if (run({nftProgram, std::string("list table ") + table}, output) != 0) return 0;
    uint64_t total = 0;
    for (size_t at = output.find("counter packets "); at != std::string::npos;
         at = output.find("counter packets ", at + 1))
        total += std::strtoull(output.c_str() + at + 16, nullptr, 10);
    return total;
}

std::vector<TCPSocket> tcpSockets() {
    std::vector<TCPSocket> out;
    for (const char* path : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream file(path);
        std::string line;
        std::getline(file, line);  // the heading
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            auto portOf = [](const std::string& address) {
                // Each address is hex address:port, and the port after the last colon parses in
                // base 16: 1F90 gives 8080.
                return static_cast<int>(std::strtol(address.c_str() + address.rfind(':') + 1, nullptr, 16));
            };
            TCPSocket s;
            s.localPort = portOf(local);
            s.remotePort = portOf(remote);
            // The field is tx_queue:rx_queue in hex; strtoul stops at the colon, so only the send
            // queue is kept.
            s.unacknowledged = static_cast<uint32_t>(std::strtoul(queues.c_str(), nullptr, 16));
            if (state == "01") out.push_back(s);  // established
        }
    }
    return out;
}

std::optional<TCPSocket> clientSocketTo(int remotePort) {
    // The first match in file order wins, so an IPv4 socket comes before an IPv6 one.
    for (const auto& s : tcpSockets())
        if (s.remotePort == remotePort) return s;
    return std::nullopt;
}

void sleepBriefly() { std::this_thread::sleep_for(10ms); }

struct SYNRecorder::State {
    std::mutex mutex;
    std::vector<Attempt> attempts;
    int wake[2] = {-1, -1};
    std::thread reader;
};

SYNRecorder::SYNRecorder(int port) : state_(std::make_unique<State>()) {
    // A SOCK_DGRAM packet socket strips the link-layer header, so packet[0] starts the IP header
    // and the protocol arrives in sll_protocol.
    fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    // Returning before the thread starts leaves reader unjoinable, so the destructor then only
    // closes descriptors.
    if (fd_ < 0 || pipe2(state_->wake, O_CLOEXEC) != 0) return;
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_ALL);
    where.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    // Binding to loopback's index limits capture to that interface.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    state_->reader = std::thread([this, port] {
        unsigned char packet[256];
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {state_->wake[0], POLLIN, 0}};
            // The wake pipe becoming readable, or a poll error, ends the thread.
            if (::poll(p, 2, -1) < 0 || p[1].revents) return;
            sockaddr_ll from{};
            socklen_t fromLength = sizeof from;
            // MSG_TRUNC makes n the packet's full length, which can exceed the buffer, so the
            // length below is clamped to the 256 bytes kept, enough for the headers checked.
            ssize_t n = recvfrom(fd_, packet, sizeof packet, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                                 &fromLength);
            // Taken straight after receipt so that the parsing below does not shift the recorded
            // time.
            auto now = std::chrono::steady_clock::now();
            // Loopback shows each packet twice, going out and coming in: count it once.
            if (n <= 0 || from.sll_pkttype != PACKET_OUTGOING) continue;
            size_t length = std::min(static_cast<size_t>(n), sizeof packet);
            int family = 0;
            size_t tcp = 0;
            // Byte 9 of an IPv4 header is the protocol, and the low 4 bits of byte 0 give the
            // header length in 32-bit words: 5 gives 20 bytes.
            if (ntohs(from.sll_protocol) == ETH_P_IP && length >= 20 && packet[9] == IPPROTO_TCP) {
                family = AF_INET;
                tcp = (packet[0] & 0x0f) * 4u;
            } else if (ntohs(from.sll_protocol) == ETH_P_IPV6 && length >= 40 && packet[6] == IPPROTO_TCP) {
                family = AF_INET6;
                tcp = 40;
            }
            // The TCP flags sit at offset 13, so 14 bytes past the IP header must have been
            // captured.
            if (family == 0 || length < tcp + 14) continue;
            // The destination port is bytes 2 and 3 of the TCP header, in big-endian order.
            int destination = packet[tcp + 2] << 8 | packet[tcp + 3];
            unsigned char flags = packet[tcp + 13];
            if (destination != port || (flags & 0x12) != 0x02) continue;  // SYN without ACK
            std::lock_guard lock(state_->mutex);
            state_->attempts.push_back({now, family});
        }
    });
}

SYNRecorder::~SYNRecorder() {
    if (state_->reader.joinable()) {
        char b = 1;
        // One byte makes the reader's poll see the pipe readable and return; the join then waits
        // for it before the descriptors are closed.
        ssize_t r = ::write(state_->wake[1], &b, 1);
        (void)r;
        state_->reader.join();
    }
    for (int fd : {fd_, state_->wake[0], state_->wake[1]})
        if (fd >= 0) ::close(fd);
}

std::vector<SYNRecorder::Attempt> SYNRecorder::attempts() {
    std::lock_guard lock(state_->mutex);
    // Returns a copy, so the caller can use it while the thread keeps appending.
    return state_->attempts;
}

}  // namespace pctest
