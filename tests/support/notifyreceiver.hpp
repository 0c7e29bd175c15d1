// Test support: the service manager's end of NOTIFY_SOCKET, a datagram socket bound to a path
// or an abstract name, which the notifications of the client under test reach.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "app/notifysocket.hpp"

namespace pctest {

using namespace std::chrono_literals;

class NotifyReceiver {
public:
    // Bound to `name`, written as NOTIFY_SOCKET would name it ("/path" or "@name").
    explicit NotifyReceiver(std::string name, int type = SOCK_DGRAM) : name_(std::move(name)) {
        fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        auto address = pc::notifyAddress(name_);
        if (fd_ < 0 || !address ||
            ::bind(fd_, reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0) {
            ADD_FAILURE() << "cannot bind " << name_;
        }
        if (type == SOCK_STREAM) ::listen(fd_, 1);
    }
    ~NotifyReceiver() { close(); }
    NotifyReceiver(const NotifyReceiver&) = delete;
    NotifyReceiver& operator=(const NotifyReceiver&) = delete;
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    static std::string abstractName() {
        static std::atomic<int> counter{0};
        return "@pctest-notify-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    }

    const std::string& name() const { return name_; }
    int fd() const { return fd_; }

    // The next datagram, if one comes within `timeout`.
    std::optional<std::string> next(std::chrono::milliseconds timeout = 2000ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        char buf[8192];
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<size_t>(n));
    }
    // Every datagram that has arrived so far.
    std::vector<std::string> drain() {
        std::vector<std::string> all;
        while (auto d = next(0ms)) all.push_back(*d);
        return all;
    }

private:
    std::string name_;
    int fd_ = -1;
};

}  // namespace pctest
