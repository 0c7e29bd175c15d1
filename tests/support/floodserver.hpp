// Test support: a push server that, after one order, floods its link with frames that complete
// no message the client logs (or with messages whose inflation is long), over ws or wss, for a
// set time. The client's socket never runs dry, so whatever the client must keep doing meanwhile
// (its watchdog, above all) cannot wait for the socket to fall quiet.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/event.hpp"
#include "support/scriptedserver.hpp"
#include "support/tlsfixture.hpp"

namespace pctest {

enum class Flood {
    pongs,               // unsolicited pongs, back to back
    pings,               // pings; the client's pongs are read and dropped
    emptyContinuations,  // a text message begun, then empty continuation frames without end
    deflatedMessages,    // messages of 64 MiB, each deflated to a few dozen KiB (the link
                         // accepts permessage-deflate): long inflations back to back
};

// The upgrade answer's extension line for the deflated flood.
inline constexpr const char* deflateAnswer =
    "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; "
    "client_no_context_takeover\r\n";

class FloodServer {
public:
    // Floods the first connection for `length` after the order "order 1", over TLS with
    // `certificate` when given; later connections are closed at once.
    FloodServer(Flood flood, std::chrono::milliseconds length,
                std::optional<CertificateFiles> certificate = std::nullopt);
    ~FloodServer();
    FloodServer(const FloodServer&) = delete;
    FloodServer& operator=(const FloodServer&) = delete;

    // "ws://127.0.0.1:PORT/ws", or wss.
    std::string url() const;
    // Set once the flood has begun, and once it has ended (its time passed, or the client went).
    Event& flooding() { return flooding_; }
    Event& ended() { return ended_; }
    // Bytes of flood handed to the socket.
    uint64_t floodBytes() const { return floodBytes_.load(); }

private:
    void serve(int fd);

    const Flood flood_;
    const std::chrono::milliseconds length_;
    const std::optional<CertificateFiles> certificate_;
    std::atomic<uint64_t> floodBytes_{0};
    std::atomic<bool> quit_{false};
    Event flooding_, ended_;
    std::atomic<int> served_{0};
    std::unique_ptr<ScriptedServer> server_;  // last: its thread runs serve()
};

}  // namespace pctest
