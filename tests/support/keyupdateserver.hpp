// Test support: hostile wss servers that, once the WebSocket upgrade is answered, send nothing
// but TLS 1.3 KeyUpdate messages, each in a record of its own:
//
//   17 03 03 00 11 | encrypted { 18 00 00 01 | 00 or 01 | 16 (handshake) } | 16-byte tag
//   record header    KeyUpdate: type, length 1, request_update             content type
//
// No application byte ever arrives, so a reader that waits for the next message never gets
// one, and every record changes the keys it must derive before the next one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <thread>

#include "support/event.hpp"
#include "support/tlsfixture.hpp"

namespace pctest {

enum class KeyUpdateFlood {
    // update_not_requested, back to back: the records are written ahead of the client's
    // reading, so that whenever it looks there is another one waiting.
    streamed,
    // update_requested, again and again, and the server never reads: the client's answers
    // (a KeyUpdate of its own for each) fill both sides' socket buffers, until the client can
    // write no more.
    requestedNeverRead,
};

// A TLS 1.3 server on a loopback port (127.0.0.1) with `certificate`. The first connection
// gets the flood, on a thread of its own; every later one is accepted and closed at once, also
// while the flood still runs (a peer that vanished may go unnoticed there for minutes), so that
// a client's next attempt is seen and ends at once. A flood ends when the client goes, after
// `limit`, or when the object goes away.
class KeyUpdateServer {
public:
    KeyUpdateServer(KeyUpdateFlood flood, CertificateFiles certificate,
                    std::chrono::seconds limit = std::chrono::seconds(60));
    ~KeyUpdateServer();
    KeyUpdateServer(const KeyUpdateServer&) = delete;
    KeyUpdateServer& operator=(const KeyUpdateServer&) = delete;

    int port() const { return port_; }
    int connections() const { return connections_.load(); }

    // Set the first time the client's socket takes no more for now: the client is behind, so
    // the stream reaches it without a pause.
    Event& backlogged() { return backlogged_; }
    // Set when the client's socket has taken nothing for a whole second: it no longer reads.
    Event& stalled() { return stalled_; }
    // Set when the flooded connection has ended (the client went, or the limit passed).
    Event& ended() { return ended_; }

    // KeyUpdate records handed to the socket so far.
    uint64_t updatesSent() const { return updatesSent_.load(); }
    // The flooded client's address as the server sees it, "ip:port".
    std::string clientAddress();

private:
    void acceptLoop();
    std::string upgrade(TLSServerSession& session, int fd, BIO*& out);
    void flood(int fd);

    const KeyUpdateFlood flood_;
    const CertificateFiles certificate_;
    const std::chrono::seconds limit_;
    int listenFD_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<bool> quit_{false};
    std::atomic<uint64_t> updatesSent_{0};
    Event backlogged_, stalled_, ended_;
    std::mutex mutex_;
    std::string clientAddress_;
    std::thread acceptor_, flooder_;
};

}  // namespace pctest
