// The logger: "YYYY/MM/DD HH:MM:SS " + message on standard error, one write per entry, and a
// queue for the entries the log cannot take yet, so that a slow or stuck log never holds the link.
#pragma once

#include <sys/uio.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include "base/deadline.hpp"
#include "base/filedescriptor.hpp"
#include "base/recordring.hpp"
#include "base/timetext.hpp"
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

// How urgent an entry is, for a journal that tells them apart: the syslog levels journald reads
// from "<N>" at the start of a line.
enum class Priority {
    error = 3,    // the client cannot run
    warning = 4,  // a fault: the link lost or not opened, the service manager not told
    info = 6,     // the run's course: connected, a message, exiting
};

// Whether `fd` is the stream that `journalStream` names: the value of JOURNAL_STREAM
// ("DEVICE:INODE"), which systemd sets for a service whose standard error is the journal.
// False for null, for anything else, and for a descriptor that is another file.
bool isJournalStream(int fd, const char* journalStream);

struct LogOptions {
    // The most the entries waiting for the log may cost.
    size_t queueLimit = logQueueLimit;
    // Each entry begins with its priority ("<4>"), which journald reads and strips: for a log
    // that is the journal's stream only, so that anywhere else entries stay as they are.
    bool priorityPrefix = false;
};

// The bytes of one entry, gathered for one write, without any I/O: a line feed first when the
// entry before was cut short (`openLine`), `lead` (the priority, or nothing), the stamp, the
// parts (empty ones skipped, at most maxParts), and a closing line feed unless the last part
// ends with one. Points into `lead`, `stamp` and `parts`, which must outlive it; a short entry is
// copied into one buffer of its own.
class EntryPieces {
public:
    static constexpr size_t maxParts = 14;

    EntryPieces(std::string_view lead, std::string_view stamp, std::initializer_list<std::string_view> parts,
                bool openLine);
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

class Logger;

// An entry head that stays the same from one entry to the next ("[kitchen] message: "), kept
// with its priority and the stamp in a line buffer of its own, so that an entry costs one copy
// of its tail and one write, as a program that did nothing else would. Made by Logger::line();
// the stamp is formatted again only when the second changes.
class LogLine {
public:
    // The most an entry made here may take whole in the buffer; a longer one is gathered.
    static constexpr size_t flatLimit = 4096;

private:
    friend class Logger;
    LogLine(Priority priority, std::string_view lead, std::string_view head);

    Priority priority_;
    std::unique_ptr<char[]> bytes_;  // | lead | stamp (20) | head | tail |
    size_t capacity_ = 0;
    size_t stampAt_ = 0;
    size_t tailAt_ = 0;
    std::time_t second_ = -1;  // the second the stamp in bytes_ was made for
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
    Logger(int fd, const Waiter& waiter, LogOptions options = {});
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
    void log(Priority priority, std::initializer_list<std::string_view> parts,
             WhenFull whenFull = WhenFull::waitForRoom);

    // A line for entries that all begin with `head`, at `priority`.
    LogLine line(Priority priority, std::string_view head) const;
    // The entry `head` + `tail` of `line`, as log() would write it: in one write of the line's
    // buffer where it can (nothing queued, the last entry whole, the entry short), else as log().
    void log(LogLine& line, std::string_view tail, WhenFull whenFull = WhenFull::waitForRoom);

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
    // The entry `pieces` (`size` bytes): written at once where nothing waits before it
    // (`direct`), and whatever the log does not take queued. `closesLine`: its first byte is
    // the line feed that closes a cut entry's line.
    void send(std::span<const iovec> pieces, size_t size, bool direct, bool closesLine, WhenFull whenFull);
    // One write of what the log takes now: the count, 0 when it takes nothing now, -1 when the
    // write failed for good.
    ssize_t writeNow(std::span<const iovec> pieces);
    // What send() does once the log has taken `taken` bytes (or failed: -1) of the entry.
    void keepRest(std::span<const iovec> pieces, size_t size, ssize_t taken, bool closesLine, WhenFull whenFull);
    std::string_view priorityText(Priority priority) const;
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
    bool priorityPrefix_ = false;
    RecordRing queue_;  // what the log has not taken of each entry; the front one may be begun
    // An entry was cut short before its line feed: the next one written starts with one.
    bool cut_ = false;
    // When the log last took bytes of an entry that had to wait. (One that takes every entry
    // whole at once leaves no queue that a stop would wait for.)
    Deadline::Clock::time_point tookAt_{};
    std::time_t stampSecond_ = -1;    // the second `stamp_` was made for
    char stamp_[stampLength] = {};
};

}  // namespace pc
