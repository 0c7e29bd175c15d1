// Test support: blocking reads and writes on a socket for the scripts of scripted servers,
// WebSocket frames included.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/wsbytes.hpp"

namespace pctest {

using namespace std::chrono_literals;

// Blocking socket helpers for scripts; each returns false / a short result on failure.
bool writeAll(int fd, std::string_view data);
std::string readExactly(int fd, size_t n, std::chrono::milliseconds timeout = 5000ms);
// Reads up to and including the empty line that ends an HTTP head.
std::string readHTTPHead(int fd, std::chrono::milliseconds timeout = 5000ms);
// Reads until the peer closes (or the time-out); returns what arrived.
std::string readUntilClosed(int fd, std::chrono::milliseconds timeout = 5000ms);
// Reads what `fd` (a socket, a pipe, a terminal) holds into `text` until `text` holds
// `needle`, the text so far included; false at the time-out or the end of the stream.
bool readUntil(int fd, std::string& text, std::string_view needle, std::chrono::milliseconds timeout);
// Sends a TCP reset instead of a FIN when the fd is closed.
void closeWithReset(int& fd);

// Reads one frame written by the client; nullopt when the stream ends first.
std::optional<ClientFrame> readClientFrame(int fd, std::chrono::milliseconds timeout = 5000ms);

}  // namespace pctest
