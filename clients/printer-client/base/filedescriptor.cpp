/*
 * Closes the held descriptor before taking a new one; -1 means none.
 */
#include "base/filedescriptor.hpp"

#include <unistd.h>

namespace pc {

void FileDescriptor::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

}  // namespace pc
