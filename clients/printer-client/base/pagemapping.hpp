// Move-only owner of an anonymous memory mapping whose pages cost memory only once touched.
#pragma once

#include <cstddef>
#include <utility>

namespace pc {

// Unmaps what it holds when destroyed; a moved-from owner holds nothing.
class PageMapping {
public:
    PageMapping() = default;
    PageMapping(PageMapping&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    PageMapping& operator=(PageMapping&& o) noexcept {
        if (this != &o) {
            unmap();
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
        }
        return *this;
    }
    PageMapping(const PageMapping&) = delete;
    PageMapping& operator=(const PageMapping&) = delete;
    ~PageMapping() { unmap(); }

    // `bytes` of private, zero-filled, read-write memory, with no swap or memory set aside for
    // it: a page is backed only once touched. Empty when the kernel refuses the address space.
    static PageMapping reserve(size_t bytes);

    char* data() const { return data_; }
    size_t size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }

    // Gives the whole pages within [offset, offset + length) back to the kernel: they read as
    // zeros again and cost nothing until touched. The partial pages at either end stay.
    void release(size_t offset, size_t length);

private:
    void unmap();
    char* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace pc
