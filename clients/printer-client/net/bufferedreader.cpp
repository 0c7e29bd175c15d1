#include "net/bufferedreader.hpp"

#include <cstring>

namespace pc {

BufferedReader::BufferedReader(size_t capacity)
    : data_(new char[capacity]), capacity_(capacity) {}

std::span<char> BufferedReader::freeSpace() {
    if (end_ == capacity_ && start_ > 0) {
        // Move the unread tail to the front so the buffer never grows.
        size_t n = end_ - start_;
        std::memmove(data_.get(), data_.get() + start_, n);
        start_ = 0;
        end_ = n;
    }
    return {data_.get() + end_, capacity_ - end_};
}

Result<size_t> BufferedReader::fill(Transport& t, int wakeFD) {
    std::span<char> room = freeSpace();
    if (room.empty()) return 0;
    auto got = t.read(room, wakeFD);
    if (!got) return got;
    end_ += *got;
    return got;
}

Status BufferedReader::ensure(Transport& t, size_t n, int wakeFD) {
    if (n > capacity_) return fail("buffered read larger than the buffer");
    if (start_ + n > capacity_) {
        size_t have = end_ - start_;
        std::memmove(data_.get(), data_.get() + start_, have);
        start_ = 0;
        end_ = have;
    }
    while (size() < n) {
        auto got = fill(t, wakeFD);
        if (!got) return std::unexpected(std::move(got.error()));
    }
    return {};
}

Status BufferedReader::readInto(Transport& t, std::span<char> dst, int wakeFD) {
    size_t fromBuffer = std::min(dst.size(), size());
    if (fromBuffer) {
        std::memcpy(dst.data(), data_.get() + start_, fromBuffer);
        consume(fromBuffer);
    }
    size_t done = fromBuffer;
    while (done < dst.size()) {
        size_t left = dst.size() - done;
        if (left >= capacity_ / 2) {
            // Large remainders go straight into the destination: no second copy.
            auto got = t.read(dst.subspan(done), wakeFD);
            if (!got) return std::unexpected(std::move(got.error()));
            done += *got;
        } else {
            auto got = fill(t, wakeFD);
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
