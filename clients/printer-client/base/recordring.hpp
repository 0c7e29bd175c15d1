// A queue of byte records of any length, back to back in one ring of storage reserved once:
// what it holds costs what it counts, headers included, with no allocation per record. It does
// no I/O: what goes in and what is taken out are the caller's.
//
// Each record is a 4-byte header and its bytes; a record, its header too, wraps around the end
// of the storage where it reaches it:
//
//     offset 0                                                              capacity
//     | B's bytes, end | free ...  | hdr A | A's bytes | hdr B | B's bytes, start |
//                      ^ tail      ^ head: the front record
//
//     header (native byte order): bit 31    set once the record's first bytes are gone: it was
//                                           pushed without them, or consumed in part since
//                                 bits 0-30 how many of its bytes follow
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/pagemapping.hpp"

namespace pc {

class RecordRing {
public:
    static constexpr size_t headerSize = 4;
    static constexpr size_t maxCapacity = size_t{1} << 31;
    // A ring that drains empty keeps this much of its storage resident, for the next records,
    // and gives the rest back: a log that is merely slow never pays for its pages again, one
    // that was stuck for long does not keep its whole bound for months.
    static constexpr size_t keptResident = 1024 * 1024;

    // A ring of `capacity` bytes (at most maxCapacity), headers included. Its storage is
    // reserved on the first push.
    explicit RecordRing(size_t capacity);
    RecordRing(RecordRing&&) = default;
    RecordRing& operator=(RecordRing&&) = default;

    // What a record of `length` bytes takes of the capacity.
    static constexpr size_t cost(size_t length) { return headerSize + length; }

    size_t capacity() const { return capacity_; }
    size_t used() const { return used_; }  // headers and bytes
    size_t free() const { return capacity_ - used_; }
    bool empty() const { return used_ == 0; }

    // Appends one record: the bytes of `pieces` after the first `skip` of them. `started` marks
    // it as a record whose first bytes are gone already. False, with nothing changed, when it
    // does not fit (free() < cost(its length)) or the storage cannot be had. A record of no
    // bytes is not kept.
    bool push(std::span<const iovec> pieces, size_t skip, bool started);

    // Whether the front record has lost its first bytes (false when empty).
    bool frontStarted() const;

    // The records' bytes from the front, in order, without their headers: at most out.size()
    // pieces (two for a record that wraps) and at most `maxBytes` bytes. Returns how many
    // pieces it set. They stay valid until the next push, consume or popFront.
    size_t gather(std::span<iovec> out, size_t maxBytes) const;

    // Drops the first `n` bytes of the records' content, `n` at most what gather() showed:
    // whole records leave, a record cut into stays as its rest, marked started.
    void consume(size_t n);

    // Drops the front record whole; returns whether it had started. The ring must not be empty.
    bool popFront();

private:
    static constexpr uint32_t startedBit = uint32_t{1} << 31;
    static constexpr uint32_t lengthMask = startedBit - 1;

    size_t advance(size_t at, size_t n) const { return at + n >= capacity_ ? at + n - capacity_ : at + n; }
    void copyIn(size_t at, const char* bytes, size_t n);
    uint32_t header(size_t at) const;
    void setHeader(size_t at, uint32_t value);
    // Once empty: the next record starts at the front of the storage, and what lies past the
    // pages it keeps is given back.
    void rewind();

    PageMapping storage_;
    size_t capacity_;
    size_t head_ = 0;     // where the front record's header starts
    size_t used_ = 0;
    size_t touched_ = 0;  // storage from offset 0 that may be resident
};

}  // namespace pc
