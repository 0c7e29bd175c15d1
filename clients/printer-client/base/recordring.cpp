/*
 * Implements the ring: push writes a header at the tail and then the pieces' bytes, split wherever
 * they reach the end of storage. gather walks headers from the head to build iovecs that point
 * into the storage. consume and popFront move the head past records. Once the ring is empty,
 * rewind moves the next record back to offset 0 and gives back the pages above keptResident.
 */
#include "base/recordring.hpp"

#include <algorithm>
#include <cstring>

namespace pc {

// Clamping to maxCapacity keeps every offset and length within 31 bits, so a length never reaches
// startedBit.
RecordRing::RecordRing(size_t capacity) : capacity_(std::min(capacity, maxCapacity)) {}

void RecordRing::copyIn(size_t at, const char* bytes, size_t n) {
    // The copy splits at the end of storage: with capacity 16, at 14 and n 5, two bytes go to
    // 14-15 and three to 0-2.
    size_t first = std::min(n, capacity_ - at);
    std::memcpy(storage_.data() + at, bytes, first);
    if (n > first) std::memcpy(storage_.data(), bytes + first, n - first);
}

// A header can straddle the end of storage, so its four bytes are gathered into a local buffer
// before being read as one value, which also avoids an unaligned read.
uint32_t RecordRing::header(size_t at) const {
    char bytes[headerSize];
    size_t first = std::min(headerSize, capacity_ - at);
    std::memcpy(bytes, storage_.data() + at, first);
    std::memcpy(bytes + first, storage_.data(), headerSize - first);
    uint32_t value;
    std::memcpy(&value, bytes, headerSize);
    return value;
}

void RecordRing::setHeader(size_t at, uint32_t value) {
    char bytes[headerSize];
    std::memcpy(bytes, &value, headerSize);
    copyIn(at, bytes, headerSize);
}

bool RecordRing::push(std::span<const iovec> pieces, size_t skip, bool started) {
    size_t length = 0;
    for (const iovec& piece : pieces) length += piece.iov_len;
    // A skip larger than the total leaves length 0, so nothing is pushed.
    length -= std::min(skip, length);
    if (length == 0) return true;
    if (length > lengthMask || cost(length) > free()) return false;
    if (!storage_) {
        storage_ = PageMapping::reserve(capacity_);
        if (!storage_) return false;
    }
    const size_t tail = advance(head_, used_);
    setHeader(tail, static_cast<uint32_t>(length) | (started ? startedBit : 0));
    size_t at = advance(tail, headerSize);
    for (const iovec& piece : pieces) {
        size_t dropped = std::min(skip, piece.iov_len);
        skip -= dropped;
        size_t n = piece.iov_len - dropped;
        copyIn(at, static_cast<const char*>(piece.iov_base) + dropped, n);
        at = advance(at, n);
    }
    used_ += cost(length);
    // A record that wraps may have touched every page, so touched_ becomes the whole capacity;
    // otherwise it is the highest end reached.
    touched_ = tail + cost(length) > capacity_ ? capacity_ : std::max(touched_, tail + cost(length));
    return true;
}

bool RecordRing::frontStarted() const { return !empty() && (header(head_) & startedBit) != 0; }

size_t RecordRing::gather(std::span<iovec> out, size_t maxBytes) const {
    size_t count = 0;
    size_t at = head_;
    size_t left = used_;
    while (left > 0 && maxBytes > 0 && count < out.size()) {
        const size_t length = header(at) & lengthMask;
        at = advance(at, headerSize);
        left -= cost(length);
        const size_t taken = std::min(length, maxBytes);
        maxBytes -= taken;
        // A record that reaches the end of the storage goes on at its start.
        const size_t first = std::min(taken, capacity_ - at);
        out[count++] = {storage_.data() + at, first};
        if (taken > first && count < out.size()) out[count++] = {storage_.data(), taken - first};
        at = advance(at, length);
    }
    return count;
}

void RecordRing::consume(size_t n) {
    while (n > 0 && !empty()) {
        const size_t length = header(head_) & lengthMask;
        if (n < length) {
            // The record's rest stays: its header moves up to just before it.
            head_ = advance(head_, n);
            setHeader(head_, static_cast<uint32_t>(length - n) | startedBit);
            used_ -= n;
            return;
        }
        n -= length;
        head_ = advance(head_, cost(length));
        used_ -= cost(length);
    }
    if (empty()) rewind();
}

bool RecordRing::popFront() {
    const uint32_t front = header(head_);
    const size_t length = front & lengthMask;
    head_ = advance(head_, cost(length));
    used_ -= cost(length);
    if (empty()) rewind();
    return (front & startedBit) != 0;
}

void RecordRing::rewind() {
    head_ = 0;
    if (touched_ > keptResident) {
        storage_.release(keptResident, touched_ - keptResident);
        touched_ = keptResident;
    }
}

}  // namespace pc
