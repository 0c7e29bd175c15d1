// The logger: "YYYY/MM/DD HH:MM:SS " + message on standard error, one write per entry, and a
// queue for the entries the log cannot take yet, so that a slow or stuck log never holds the link.
#pragma once

#include <sys/uio.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <initializer_list>
#include <span>
#include <string_view>

#include "base/deadline.hpp"
#include "base/filedescriptor.hpp"
#include "base/recordring.hpp"
#include "base/wait.hpp"
#include "websocket/limits.hpp"

namespace pc {

// The most the entries waiting for the log may cost: their bytes and a small header each, in
// one ring reserved once, so that this is the memory they take whatever their size. Room for
// one message of the largest size with its line, and for the small entries around it; a
// message that finds no room waits in the link's own buffer (the link is not read meanwhile),
// so memory stays bounded by this and the message limit together.
inline constexpr size_t logQueueLimit = messageLimit + 1024 * 1024;

// After a stop request, entries wait no longer than this after the request itself...
inline constexpr std::chrono::seconds logStopGrace{5};
// ...unless the log keeps taking bytes: then they wait on until it has taken none for this
// long, but never this long past the grace. So the message read in the stop's grace and the
// exiting line still reach a log that is alive, and a stuck one holds the stop no longer than
// the grace.
inline constexpr std::chrono::milliseconds logStopLeast{500};

// The bytes of one entry, gathered for one write, without any I/O: a line feed first when the
// entry before was cut short (`openLine`), the stamp, the parts (empty ones skipped, at most
// maxParts), and a closing line feed unless the last part ends with one. Points into `stamp`
// and `parts`, which must outlive it; a short entry is copied into one buffer of its own.
class EntryPieces {
public:
    static constexpr size_t maxParts = 14;

    EntryPieces(std::string_view stamp, std::initializer_list<std::string_view> parts, bool openLine);
    EntryPieces(const EntryPieces&) = delete;
    EntryPieces& operator=(const EntryPieces&) = delete;

    std::span<const iovec> pieces() const { return {iov_.data(), count_}; }
    size_t size() const { return size_; }

private:
    std::array<iovec, maxParts + 3> iov_;  // the first count_ are set
    size_t count_ = 0;
    size_t size_ = 0;
    char flat_[4096];
};

class Logger final : public Chore {
public:
    // Entries go to `fd` (standard error, in the client), whose open file description the
    // logger never changes: a pipe, FIFO or terminal is written through a non-blocking
    // description of its own, a socket with non-blocking sends. Waits go through `waiter`, whose
    // stop request bounds them; add the logger to that waiter as a chore, so that queued entries
    // are written while the thread of control waits for anything else. (The waiter then holds
    // the logger and the logger the waiter: one wait serves both, and no cycle of calls can come
    // of it, since a chore never waits and Logger::run() only writes what the log takes now.)
    Logger(int fd, const Waiter& waiter, size_t queueLimit = logQueueLimit);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // One entry made of `parts` joined, with a line feed unless the last byte already is one.
    // It goes out in a single write where the log takes it whole and nothing waits before it;
    // otherwise what the log did not take waits in the queue, in order, and is written later.
    // When the queue has no room for it, this waits (through the waiter, so chores go on) until
    // the log takes enough; after a stop request no longer than the stop's bound, then the entry
    // is dropped, as is an entry larger than the whole queue. A failed write drops the entry it
    // was for. An entry cut short, however, leaves its line open: the next one written starts
    // with a line feed.
    // What log() does when the queue has no room for the entry.
    enum class WhenFull {
        waitForRoom,  // the thread of control waits (the link's reader, the run loop)
        drop,         // the entry is dropped: for a chore, which must never wait
    };
    void log(std::initializer_list<std::string_view> parts, WhenFull whenFull = WhenFull::waitForRoom);

    // Writes what waits, for at most the stop's bound once a stop is requested (else until the
    // queue is empty or the log fails): before the process ends.
    void flush();

    // What the entries waiting for the log cost: their bytes and their headers.
    size_t queued() const { return queue_.used(); }

    // The chore: while entries wait, the log's descriptor showing room.
    ChoreWait wants() const override;
    void run(short revents) override;

private:
    enum class WriteMode {
        plain,       // a file or a device that does not block for room: plain writes
        nonBlocking, // writes that never block: a description of our own, or one made so
        socket,      // sends that never block
        chunks,      // a blocking pipe or terminal that could not be reopened: poll() for room,
                     // then no more than it takes without blocking
    };
    // Writes queued entries while the log takes them, without waiting. False once the log has
    // failed (the failed entry is dropped) or cannot take more now.
    bool writeQueued();
    ssize_t writeSome(const iovec* iov, int count);
    // Waits until the queue has room for `length` more bytes of an entry; false once the stop's
    // bound (or the log failing) ends the wait first, or when the queue could never hold them.
    bool makeRoom(size_t length, WhenFull whenFull);
    // Waits until the queue costs at most `limit`, through the waiter; false once the stop's
    // bound (or the log failing) ends the wait first.
    bool drainTo(size_t limit);
    // Once the stop is requested, the end of its grace, or later while the log takes bytes
    // (logStopLeast); else none.
    Deadline stopLimit() const;

    int fd_;
    FileDescriptor own_;  // the non-blocking description of a pipe or terminal, when there is one
    WriteMode mode_ = WriteMode::plain;
    size_t chunkSize_ = 0;  // WriteMode::chunks: the most one write may carry
    const Waiter& waiter_;
    RecordRing queue_;  // what the log has not taken of each entry; the front one may be begun
    // An entry was cut short before its line feed: the next one written starts with one.
    bool cut_ = false;
    // When the log last took bytes of an entry that had to wait. (One that takes every entry
    // whole at once leaves no queue that a stop would wait for.)
    Deadline::Clock::time_point tookAt_{};
    std::time_t stampSecond_ = -1;    // the second `stamp_` was made for
    char stamp_[20] = {};
};

}  // namespace pc
