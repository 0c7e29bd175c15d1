// The service manager's notify socket: the address NOTIFY_SOCKET names, and a datagram socket
// to it whose sends never block.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/filedescriptor.hpp"

namespace pc {

// The socket address that NOTIFY_SOCKET names: an absolute path, or "@name" for `name` in the
// abstract namespace.
struct NotifyAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

// Fails, with a text naming the variable's value, for any other form and for a name longer
// than the address has room for (107 bytes).
Result<NotifyAddress> notifyAddress(std::string_view notifySocket);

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

}  // namespace pc
