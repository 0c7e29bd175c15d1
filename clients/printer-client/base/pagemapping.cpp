/*
 * Wraps mmap, madvise and munmap for one anonymous mapping; release rounds its range inward to
 * whole pages.
 */
#include "base/pagemapping.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace pc {

PageMapping PageMapping::reserve(size_t bytes) {
    PageMapping mapping;
    // Zero bytes give an empty mapping without asking the kernel, since mmap refuses a zero
    // length.
    if (bytes == 0) return mapping;
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return mapping;
    mapping.data_ = static_cast<char*>(p);
    mapping.size_ = bytes;
    return mapping;
}

void PageMapping::release(size_t offset, size_t length) {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    if (!data_ || offset >= size_) return;
    // Clipped to the mapping's end; comparing length with the room left keeps offset + length from
    // overflowing.
    size_t end = length < size_ - offset ? offset + length : size_;
    // The mapping starts on a page, so offsets round to pages as addresses do.
    size_t first = (offset + page - 1) / page * page;
    // With 4096-byte pages, offset 100 and end 9000 give first 4096 and last 8192: one page
    // released.
    size_t last = end / page * page;
    if (first < last) ::madvise(data_ + first, last - first, MADV_DONTNEED);
}

void PageMapping::unmap() {
    if (data_) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace pc
