// The logger: "YYYY/MM/DD HH:MM:SS " + message on standard error, one write per entry.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <ctime>
#include <initializer_list>
#include <string_view>

#include "base/deadline.hpp"
#include "base/filedescriptor.hpp"
#include "base/stop.hpp"

namespace pc {

// How long an entry waits for a log that takes no byte at all before the rest of it is
// dropped. A pipeline that is slow but alive keeps taking bytes and loses nothing; a stuck
// one holds the reading (and so the replies to pings) off for this long per entry.
inline constexpr std::chrono::milliseconds logStallLimit{10000};

// After a stop request, entries wait no longer than this after the request itself...
inline constexpr std::chrono::seconds logStopGrace{5};
// ...but each is given at least this long, so that the message read in the stop's grace and
// the exiting line still reach a log that is alive.
inline constexpr std::chrono::milliseconds logStopLeast{500};

class Logger {
public:
    // Entries go to `fd` (standard error by default), which the logger never changes: a pipe
    // or FIFO that blocks is written through a non-blocking description of its own, a socket
    // with non-blocking sends. With `stop`, waits end no later than logStopGrace after the
    // stop request (or logStopLeast after the entry began, if that is later).
    explicit Logger(int fd = 2, const StopRequest* stop = nullptr,
                    std::chrono::milliseconds stallLimit = logStallLimit);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Writes one entry made of `parts` joined, with a line feed unless the last byte already is
    // one, in a single writev as far as the descriptor takes it; after a partial write it
    // waits (bounded) for the descriptor to take the rest. A failed write is ignored; an entry
    // cut short leaves its line to be ended by the next entry.
    void log(std::initializer_list<std::string_view> parts);

    // "YYYY/MM/DD HH:MM:SS " for `t` in the process's local zone (20 bytes, no terminator).
    static void formatStamp(std::time_t t, char out[20]);

private:
    enum class Way {
        blocking,    // a file, a terminal: plain writes
        nonBlocking, // a description that never blocks: writes, then poll() when full
        socket,      // sends that never block
        pipeChunks,  // a blocking pipe: poll() for room, then at most PIPE_BUF bytes a write
    };
    ssize_t writeSome(iovec* iov, int count);
    // Once the stop is requested: the later of its grace and `least`; else none.
    Deadline stopLimit(Deadline::Clock::time_point least) const;
    // Waits until the descriptor may take more; false once `limit` (or the stop's) has passed.
    bool waitForRoom(const Deadline& limit, Deadline::Clock::time_point least);

    int fd_;
    FileDescriptor own_;  // the non-blocking description of a pipe, when there is one
    Way way_ = Way::blocking;
    const StopRequest* stop_;
    std::chrono::milliseconds stallLimit_;
    bool lineOpen_ = false;  // an entry was cut before its line feed
    std::time_t stampSecond_ = -1;  // the second `stamp_` was made for
    char stamp_[20] = {};
};

}  // namespace pc
