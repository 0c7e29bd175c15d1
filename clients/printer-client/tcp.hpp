// TCP connector: system resolver bounded by the deadline, family fallback, keep-alive, and
// the plain socket transport.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "deadline.hpp"
#include "error.hpp"
#include "transport.hpp"

namespace pc {

// Move-only owner of a file descriptor.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& o) noexcept : fd_(o.release()) {}
    FileDescriptor& operator=(FileDescriptor&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Connects to host:port ("host" may be a name, an IPv4 or an IPv6 literal without brackets;
// "port" decimal). Errors: "dial tcp: lookup HOST: no such host", "dial tcp ADDR: connect:
// connection refused", "dial tcp ADDR: i/o timeout". The transport has TCP keep-alive on
// (15 s idle, 15 s interval, the system's probe count), a user timeout of the keep-alive
// detection time (15 s + 15 s x probe count) and no deadlines set.
Result<std::unique_ptr<Transport>> dialTCP(std::string_view host, std::string_view port,
                                           Deadline deadline);

}  // namespace pc
