/*
 * Implements a scripted in-memory transport. Input chunks queue in a shared State; read() hands
 * them out in pieces sized by the options, and write() appends every byte to the record. All
 * fields sit under State's mutex. push() from any thread queues a chunk, then writes a byte to a
 * nonblocking pipe so that a read waiting at the end of the script wakes through the Waiter. Reads
 * and writes are counted before any check, so an injected failure at call N counts closed and
 * failing calls too; snapshot() and the accessors copy fields out under the same lock.
 */
#include "support/memorytransport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace pctest {

MemoryTransport::State::State() {
    // When the pipe cannot be made, both ends stay -1 and push() skips its wake-up byte.
    if (pipe2(notifyPipe, O_CLOEXEC | O_NONBLOCK) != 0) notifyPipe[0] = notifyPipe[1] = -1;
}

MemoryTransport::State::~State() {
    for (int fd : notifyPipe)
        if (fd >= 0) ::close(fd);
}

MemoryTransport::MemoryTransport(std::vector<std::string> chunks, Options options)
    : options_(std::move(options)), state_(std::make_shared<State>()) {
    // Empty chunks are dropped so that the front chunk always has at least one byte left to hand
    // out.
    for (auto& c : chunks)
        if (!c.empty()) state_->input.push_back(std::move(c));
}

MemoryTransport::~MemoryTransport() { close(); }

void MemoryTransport::push(State& s, std::string chunk) {
    {
        std::lock_guard lock(s.mutex);
        // An empty chunk is not queued but still sends the wake-up; a blocked read then finds
        // input empty and loops back to wait again.
        if (!chunk.empty()) s.input.push_back(std::move(chunk));
    }
    if (s.notifyPipe[1] >= 0) {
        char b = 1;
        // The pipe is nonblocking, so when it is full this write just fails; the bytes already in
        // it still wake the reader.
        [[maybe_unused]] auto n = ::write(s.notifyPipe[1], &b, 1);
    }
}

pc::Result<size_t> MemoryTransport::read(std::span<char> buf) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    // Counted before the closed and failure checks, so failReadAt counts every call, and the
    // readSizes index below uses this same count.
    ++s.reads;
    const pc::Waiter& waiter = this->waiter();
    // Copied once under the lock, so a setOnStop() during the wait does not change this read.
    const pc::OnStop onStop = s.onStop;
    if (s.closed)
        return pc::fail(pc::networkError("read", addresses(), "use of closed network connection"));
    // With failReadAt = 3 the third call returns readError, even if an earlier call failed, and
    // later calls read normally.
    if (options_.failReadAt > 0 && s.reads == options_.failReadAt) return pc::fail(options_.readError);

    while (s.input.empty()) {
        if (options_.atEnd == AtEnd::endOfStream)
            return pc::fail(pc::endOfStream());
        pc::Deadline deadline = s.readDeadline.value_or(pc::Deadline::none());
        // Without a deadline or a stop nothing could ever end this wait.
        if (!deadline.isSet() && !(onStop.watches() && waiter.stop()))
            return pc::fail("memory transport: read would block for ever");
        if (deadline.passed())
            return pc::fail(pc::networkError("read", addresses(), pc::timeoutCause,
                                             pc::ErrorKind::timeout));
        // Released for the wait so that push() and the setters can take the lock meanwhile.
        lock.unlock();
        pc::WaitEnd end = waiter.wait(s.notifyPipe[0], POLLIN, deadline, onStop);
        if (end == pc::WaitEnd::ready) {
            char drain[64];
            // Drains all pending wake-up bytes so the next wait does not return at once for an old
            // push.
            while (::read(s.notifyPipe[0], drain, sizeof drain) > 0) {
            }
        }
        lock.lock();
        // Input that arrived along with the stop is still read, since a non-empty queue ends the
        // loop; an empty queue without a stop loops back to the deadline check.
        if (s.input.empty() && end == pc::WaitEnd::stopped) return pc::fail(pc::stoppedByRequest());
    }

    const std::string& front = s.input.front();
    size_t n = std::min(buf.size(), front.size() - s.frontOffset);
    if (!options_.readSizes.empty()) {
        // The index counts calls, failed ones included: with readSizes {3, 5}, read 1 gives at
        // most 3 bytes and reads 2 and later at most 5. A zero size is raised to 1, so a read
        // never returns 0 bytes.
        size_t turn = std::min(static_cast<size_t>(s.reads - 1), options_.readSizes.size() - 1);
        n = std::min(n, std::max<size_t>(options_.readSizes[turn], 1));
    }
    std::memcpy(buf.data(), front.data() + s.frontOffset, n);
    s.frontOffset += n;
    // The chunk is popped only when fully consumed, and frontOffset is reset so that it indexes
    // the new front.
    if (s.frontOffset == front.size()) {
        s.input.pop_front();
        s.frontOffset = 0;
    }
    s.bytesRead += n;
    return n;
}

pc::Status MemoryTransport::write(std::string_view data) {
    std::lock_guard lock(state_->mutex);
    ++state_->writeCalls;
    if (state_->closed)
        return pc::fail(pc::networkError("write", addresses(), "use of closed network connection"));
    if (options_.failWriteAt > 0 && state_->writeCalls == options_.failWriteAt)
        return pc::fail(options_.writeError);
    // The three records grow together, one entry per successful write, so writes[i] was made under
    // writeDeadlines[i].
    state_->written.append(data);
    state_->writes.emplace_back(data);
    state_->writeDeadlines.push_back(state_->writeDeadline);
    return {};
}

void MemoryTransport::setReadDeadline(pc::Deadline d) {
    std::lock_guard lock(state_->mutex);
    state_->readDeadline = d;
}

void MemoryTransport::setWriteDeadline(pc::Deadline d) {
    std::lock_guard lock(state_->mutex);
    state_->writeDeadline = d;
}

void MemoryTransport::setOnStop(pc::OnStop onStop) {
    std::lock_guard lock(state_->mutex);
    state_->onStop = onStop;
}

const pc::Waiter& MemoryTransport::waiter() const {
    return options_.waiter ? *options_.waiter : pc::Waiter::plain();
}

void MemoryTransport::close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
}

std::string MemoryTransport::addresses() const { return options_.local + "->" + options_.remote; }

MemoryTransport::Record MemoryTransport::snapshot(State& s) {
    std::lock_guard lock(s.mutex);
    // Slices the State down to its Record base, copying the data without the mutex or the pipe.
    return static_cast<const Record&>(s);
}

size_t MemoryTransport::Record::unread() const {
    size_t n = 0;
    for (const auto& chunk : input) n += chunk.size();
    // frontOffset counts bytes already taken from the front chunk, so subtracting it leaves what
    // read() has yet to hand out.
    return n - frontOffset;
}

std::string MemoryTransport::written() const {
    std::lock_guard lock(state_->mutex);
    return state_->written;
}

size_t MemoryTransport::bytesRead() const {
    std::lock_guard lock(state_->mutex);
    return state_->bytesRead;
}

size_t MemoryTransport::unread() const {
    std::lock_guard lock(state_->mutex);
    return state_->unread();
}

bool MemoryTransport::closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

}  // namespace pctest
