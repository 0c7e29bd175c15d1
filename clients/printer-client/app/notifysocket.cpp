#include "app/notifysocket.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "base/quote.hpp"

namespace pc {
namespace {

// How the errors name the variable and its value, quoted as the log quotes outside text.
std::string variableText(std::string_view notifySocket) {
    return "NOTIFY_SOCKET " + quote(notifySocket);
}

}  // namespace

Result<NotifyAddress> notifyAddress(std::string_view notifySocket) {
    NotifyAddress a;
    a.address.sun_family = AF_UNIX;
    const bool abstract = !notifySocket.empty() && notifySocket[0] == '@';
    if (!abstract && (notifySocket.empty() || notifySocket[0] != '/'))
        return fail(variableText(notifySocket) +
                    ": neither an absolute path nor an abstract name (@name)");
    // A path keeps its terminating NUL; an abstract name takes the leading NUL's place of the @.
    constexpr size_t room = sizeof a.address.sun_path - 1;
    const size_t nameLength = abstract ? notifySocket.size() - 1 : notifySocket.size();
    if (nameLength > room)
        return fail(variableText(notifySocket) + ": name too long (" +
                    std::to_string(nameLength) + " bytes, at most " + std::to_string(room) + ")");
    std::copy(notifySocket.begin(), notifySocket.end(), a.address.sun_path);
    if (abstract) a.address.sun_path[0] = '\0';
    //   sockaddr_un: | sun_family | sun_path: "/run/x\0" or "\0name" (no terminator) |
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + notifySocket.size() +
                                      (abstract ? 0 : 1));
    return a;
}

Result<NotifySocket> NotifySocket::open(std::string_view notifySocket) {
    auto address = notifyAddress(notifySocket);
    if (!address) return fail(std::move(address.error()));
    FileDescriptor fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(variableText(notifySocket) + ": " + syscallCause("socket", errno));
    return NotifySocket(std::move(fd), *address, std::string(notifySocket));
}

Result<NotifySocket::Delivery> NotifySocket::send(std::string_view datagram) const {
    iovec iov{const_cast<char*>(datagram.data()), datagram.size()};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_un*>(&address_.address);
    msg.msg_namelen = address_.length;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n;
    do {
        n = ::sendmsg(fd_.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return Delivery::taken;
    const int err = errno;
    // A manager that is busy: its queue is full, or the kernel has no buffer for us now.
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) return Delivery::dropped;
    std::string why;
    struct stat st;
    if (err == ECONNREFUSED && name_[0] == '/' && ::stat(name_.c_str(), &st) == 0 &&
        !S_ISSOCK(st.st_mode))
        why = "not a socket";
    else if (err == EPROTOTYPE)
        why = "not a datagram socket";
    else
        why = errnoText(err);
    return fail(variableText(name_) + ": " + why);
}

}  // namespace pc
