#include "tcp.hpp"

#include <unistd.h>

namespace pc {
void FileDescriptor::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}
// Placeholder; replaced by the real connector.
Result<std::unique_ptr<Transport>> dialTCP(std::string_view, std::string_view, Deadline) {
    return fail("dial tcp: not implemented");
}
}  // namespace pc
