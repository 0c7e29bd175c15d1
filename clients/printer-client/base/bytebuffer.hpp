// A growable byte buffer with its growth in the caller's hands: no zero-filling, a hard
// ceiling, and large blocks grown by realloc (which can remap instead of copying).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

namespace pc {

class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(ByteBuffer&& other) noexcept
        : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    ByteBuffer& operator=(ByteBuffer&& other) noexcept {
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        return *this;
    }

    char* data() { return data_.get(); }
    std::string_view view() const { return {data_.get(), size_}; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }

    // Forgets the content, keeps the memory for the next use.
    void clear() { size_ = 0; }
    // Gives the memory back.
    void release() {
        data_.reset();
        size_ = capacity_ = 0;
    }

    // Makes room for at least one more byte when there is none: the capacity doubles (at
    // least `minStep`), but never beyond size() + `wanted` nor beyond `ceiling`. Returns the
    // free space after the content; empty when the ceiling is reached or memory ran out.
    std::span<char> room(size_t wanted, size_t ceiling, size_t minStep = 64 * 1024) {
        if (size_ == capacity_ && wanted > 0 && capacity_ < ceiling) {
            size_t step = capacity_ > minStep ? capacity_ : minStep;
            size_t target = size_ + (wanted < step ? wanted : step);
            if (target > ceiling) target = ceiling;
            void* grown = std::realloc(data_.get(), target);
            if (grown) {
                data_.release();
                data_.reset(static_cast<char*>(grown));
                capacity_ = target;
            }
        }
        size_t free = capacity_ - size_;
        return {data_.get() + size_, wanted < free ? wanted : free};
    }

    // Counts n bytes written into room() as content.
    void commit(size_t n) { size_ += n; }

private:
    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    std::unique_ptr<char, Free> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace pc
