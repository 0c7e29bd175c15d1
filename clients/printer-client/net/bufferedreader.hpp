// The one input buffer of a link: serves the handshake answer, then the frames.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "net/transport.hpp"

namespace pc {

class BufferedReader {
public:
    static constexpr size_t defaultCapacity = 64 * 1024;

    explicit BufferedReader(size_t capacity = defaultCapacity);
    BufferedReader(BufferedReader&&) noexcept = default;
    BufferedReader& operator=(BufferedReader&&) noexcept = default;

    // Bytes received and not consumed yet.
    std::string_view buffered() const { return {data_.get() + start_, end_ - start_}; }
    size_t size() const { return end_ - start_; }
    size_t capacity() const { return capacity_; }
    void consume(size_t n) { start_ += n; if (start_ == end_) start_ = end_ = 0; }

    // One transport read appended to the buffer (moving unread bytes to the front when the
    // tail is full). Returns the count added; the transport's errors pass through unchanged.
    Result<size_t> fill(Transport& t, int wakeFD = -1);

    // Fills until at least n bytes (n <= capacity) are buffered.
    Status ensure(Transport& t, size_t n, int wakeFD = -1);

    // Room after the buffered bytes for a caller's own transport read, moving unread bytes
    // to the front when the tail is full; empty only when `capacity` bytes are unread.
    // Follow with commit(count actually written).
    std::span<char> freeSpace();
    void commit(size_t n) { end_ += n; }

    // Copies n bytes to dst: buffered ones first, the rest straight from the transport
    // (large reads skip the buffer).
    Status readInto(Transport& t, std::span<char> dst, int wakeFD = -1);

private:
    std::unique_ptr<char[]> data_;
    size_t capacity_ = 0;
    size_t start_ = 0;
    size_t end_ = 0;
};

}  // namespace pc
