// The one input buffer of a link: serves the handshake answer, then the frames.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "net/transport.hpp"

namespace pc {

template <class F>
concept ReadsSome = std::invocable<F&, std::span<char>>;

// Reads straight from a transport.
struct TransportReads {
    Transport& transport;
    Result<size_t> operator()(std::span<char> buf) const { return transport.read(buf); }
};

// The reads below take their bytes from a Transport, or from `readSome`: any callable that
// reads as Transport::read does (at most the span's size, at least one byte, or an error),
// so that a caller can wrap each transport read in a policy of its own. Each call names what
// it wants first and where the bytes come from last.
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

    // One read appended to the buffer (moving unread bytes to the front when the tail is
    // full). Returns the count added, 0 only when `capacity` bytes are unread; the read's
    // errors pass through unchanged.
    template <ReadsSome ReadSome>
    Result<size_t> fill(ReadSome&& readSome);
    Result<size_t> fill(Transport& t) { return fill(TransportReads{t}); }

    // Fills until at least n bytes (n <= capacity) are buffered.
    template <ReadsSome ReadSome>
    Status ensure(size_t n, ReadSome&& readSome);
    Status ensure(size_t n, Transport& t) { return ensure(n, TransportReads{t}); }

    // Room after the buffered bytes for a caller's own transport read, moving unread bytes
    // to the front when the tail is full; empty only when `capacity` bytes are unread.
    // Follow with commit(count actually written).
    std::span<char> freeSpace();
    void commit(size_t n) { end_ += n; }

    // Fills all of dst: buffered bytes first, then more reads. A remainder of half the
    // capacity or more is read straight into dst (one copy); a smaller one goes through the
    // buffer, so that what follows it comes in the same read.
    template <ReadsSome ReadSome>
    Status readInto(std::span<char> dst, ReadSome&& readSome);
    Status readInto(std::span<char> dst, Transport& t) { return readInto(dst, TransportReads{t}); }

private:
    // Moves the unread bytes to the front of the buffer.
    void compact();

    std::unique_ptr<char[]> data_;
    size_t capacity_ = 0;
    size_t start_ = 0;
    size_t end_ = 0;
};

template <ReadsSome ReadSome>
Result<size_t> BufferedReader::fill(ReadSome&& readSome) {
    std::span<char> room = freeSpace();
    if (room.empty()) return 0;
    auto got = readSome(room);
    if (!got) return got;
    end_ += *got;
    return got;
}

template <ReadsSome ReadSome>
Status BufferedReader::ensure(size_t n, ReadSome&& readSome) {
    if (n > capacity_) return fail("buffered read larger than the buffer");
    if (start_ + n > capacity_) compact();
    while (size() < n) {
        auto got = fill(readSome);
        if (!got) return std::unexpected(std::move(got.error()));
    }
    return {};
}

template <ReadsSome ReadSome>
Status BufferedReader::readInto(std::span<char> dst, ReadSome&& readSome) {
    size_t done = std::min(dst.size(), size());
    if (done) {
        std::memcpy(dst.data(), data_.get() + start_, done);
        consume(done);
    }
    while (done < dst.size()) {
        size_t left = dst.size() - done;
        if (left >= capacity_ / 2) {
            auto got = readSome(dst.subspan(done));
            if (!got) return std::unexpected(std::move(got.error()));
            done += *got;
        } else {
            auto got = fill(readSome);
            if (!got) return std::unexpected(std::move(got.error()));
            size_t take = std::min(left, size());
            std::memcpy(dst.data() + done, data_.get() + start_, take);
            consume(take);
            done += take;
        }
    }
    return {};
}

}  // namespace pc
