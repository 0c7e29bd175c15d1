// The plain socket transport: a connected, non-blocking TCP socket driven by poll().
#pragma once

#include <sys/socket.h>

#include <string>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/filedescriptor.hpp"
#include "net/ackwatch.hpp"
#include "net/transport.hpp"

namespace pc {

// "ip:port" for a socket address; an IPv6 address stands in square brackets (with its zone,
// if any). Empty for families other than IPv4 and IPv6.
std::string socketAddressText(const sockaddr* address, socklen_t length);

class SocketTransport final : public Transport {
public:
    // Takes a connected stream socket; makes it non-blocking and records both addresses. Every
    // wait goes through `waiter`, which must outlive the transport; a read that finds bytes
    // keeps its chores up (Waiter::keepUp), so a peer that never lets the socket run dry holds
    // none of them off. A socket with a user timeout has it held to by reads too: when bytes
    // written have waited that long for any acknowledgement, a read fails with "read:
    // connection timed out", as when the kernel gives the link up.
    SocketTransport(FileDescriptor socket, const Waiter& waiter);
    ~SocketTransport() override;

    Result<size_t> read(std::span<char> buf) override;
    Status write(std::string_view data) override;
    void setReadDeadline(Deadline d) override { readDeadline_ = d; }
    void setWriteDeadline(Deadline d) override { writeDeadline_ = d; }
    void setOnStop(OnStop onStop) override { onStop_ = onStop; }
    const Waiter& waiter() const override { return waiter_; }
    void close() override;
    std::string addresses() const override { return addresses_; }

    // The socket itself, for socket options and tests; -1 once closed.
    int nativeHandle() const { return socket_.get(); }

private:
    Error readError(int errnum) const;
    Error writeError(int errnum) const;

    FileDescriptor socket_;
    std::string addresses_;
    Deadline readDeadline_ = Deadline::none();
    Deadline writeDeadline_ = Deadline::none();
    const Waiter& waiter_;
    OnStop onStop_ = OnStop::endWait();
    AckWatch ackWatch_;
};

}  // namespace pc
