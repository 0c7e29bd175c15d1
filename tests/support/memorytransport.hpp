// The in-memory Transport of the unit tests and fuzz harnesses: a script of input chunks and
// of read sizes, every written byte captured, EOF or an injected error at a chosen read or
// write.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/transport.hpp"

namespace pctest {

// What a read finds once every scripted chunk has been consumed.
enum class MemoryTransportAtEnd {
    endOfStream,  // ErrorKind::endOfStream, text "EOF" (a peer's FIN)
    block,        // waits for push(), the read deadline (i/o timeout) or the stop (stopped)
};

struct MemoryTransportOptions {
    // Read number i (0-based) hands out at most readSizes[i] bytes, the last size standing for
    // every later read; empty: as much as asked. A read never crosses the end of an input chunk.
    std::vector<size_t> readSizes;
    MemoryTransportAtEnd atEnd = MemoryTransportAtEnd::endOfStream;
    int failReadAt = 0;            // 1-based read number that returns readError (0: never)
    pc::Error readError = pc::networkError("read", "127.0.0.1:40000->127.0.0.1:8085",
                                          "read: connection reset by peer");
    int failWriteAt = 0;           // 1-based write number that returns writeError (0: never)
    pc::Error writeError = pc::networkError("write", "127.0.0.1:40000->127.0.0.1:8085",
                                           "write: broken pipe");
    std::string local = "127.0.0.1:40000";
    std::string remote = "127.0.0.1:8085";
    // The waiter its waits go through (one with a stop and chores, say); a plain one if null.
    const pc::Waiter* waiter = nullptr;
};

class MemoryTransport : public pc::Transport {
public:
    using AtEnd = MemoryTransportAtEnd;
    using Options = MemoryTransportOptions;

    // What the transport has been given and done: the script still to read, every byte
    // written, the deadlines and counts. A test looks at it through snapshot().
    struct Record {
        std::deque<std::string> input;      // chunks not read yet (front partly read)
        size_t frontOffset = 0;             // bytes of input.front() already read
        std::string written;                // every byte written, in order
        std::vector<std::string> writes;    // each successful write() call's bytes
        std::vector<std::optional<pc::Deadline>> writeDeadlines;  // in force at each successful write()
        size_t bytesRead = 0;               // bytes handed out by read()
        int reads = 0;                      // read() calls, failed ones included
        int writeCalls = 0;                 // write() calls, failed ones included
        bool closed = false;
        std::optional<pc::Deadline> readDeadline;
        std::optional<pc::Deadline> writeDeadline;
        pc::OnStop onStop = pc::OnStop::endWait();  // set by setOnStop()

        size_t unread() const;  // input bytes not handed out yet
    };

    // The record under its lock, and what wakes a blocked read. It outlives the transport
    // when a test keeps the shared_ptr from state() (the transport moved into a Link, say).
    struct State : Record {
        State();
        ~State();
        State(const State&) = delete;
        State& operator=(const State&) = delete;

        std::mutex mutex;
        int notifyPipe[2] = {-1, -1};       // push() writes a byte so a blocked read wakes
    };

    MemoryTransport() : MemoryTransport(std::vector<std::string>{}) {}
    explicit MemoryTransport(std::vector<std::string> chunks) : MemoryTransport(std::move(chunks), Options{}) {}
    MemoryTransport(std::vector<std::string> chunks, Options options);
    ~MemoryTransport() override;

    pc::Result<size_t> read(std::span<char> buf) override;
    pc::Status write(std::string_view data) override;
    void setReadDeadline(pc::Deadline d) override;
    void setWriteDeadline(pc::Deadline d) override;
    void setOnStop(pc::OnStop onStop) override;
    const pc::Waiter& waiter() const override;
    void close() override;
    std::string addresses() const override;

    std::shared_ptr<State> state() const { return state_; }

    // Adds input from any thread; wakes a read that is blocked at the end of the script.
    void push(std::string chunk) { push(*state_, std::move(chunk)); }
    static void push(State& s, std::string chunk);

    // A copy of the record, taken under the lock, from any thread and at any time.
    Record snapshot() const { return snapshot(*state_); }
    static Record snapshot(State& s);

    // Parts of it, without copying the rest.
    std::string written() const;
    size_t bytesRead() const;
    size_t unread() const;
    bool closed() const;

private:
    Options options_;
    std::shared_ptr<State> state_;
};

}  // namespace pctest
