#include "net/bufferedreader.hpp"

namespace pc {

BufferedReader::BufferedReader(size_t capacity)
    : data_(new char[capacity]), capacity_(capacity) {}

void BufferedReader::compact() {
    size_t n = end_ - start_;
    std::memmove(data_.get(), data_.get() + start_, n);
    start_ = 0;
    end_ = n;
}

std::span<char> BufferedReader::freeSpace() {
    // Moving the unread tail to the front keeps the buffer from ever growing.
    if (end_ == capacity_ && start_ > 0) compact();
    return {data_.get() + end_, capacity_ - end_};
}

}  // namespace pc
