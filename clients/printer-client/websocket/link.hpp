// One open WebSocket link to the server: reads messages, answers control frames, closes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytebuffer.hpp"
#include "base/error.hpp"
#include "net/bufferedreader.hpp"
#include "net/transport.hpp"
#include "websocket/frame.hpp"

namespace pc {

enum class MessageType { text = 1, binary = 2 };

// A message as read; payload stays valid until the next read() or close().
struct Message {
    MessageType type = MessageType::text;
    std::string_view payload;
};

// Largest message, on the wire and after inflating.
inline constexpr size_t messageLimit = 64 * 1024 * 1024;

// How long a message that has begun to arrive may still take after a stop request.
inline constexpr std::chrono::seconds stopGrace{5};

class Inflater;  // permessage-deflate state, created only when the server accepted it

class Link {
public:
    // Takes the transport and the reader that already holds the bytes after the 101 answer.
    // `grace` is how long a message under way may still take after a stop request.
    Link(std::unique_ptr<Transport> transport, BufferedReader reader, bool compressionAccepted,
         std::chrono::milliseconds grace = stopGrace);
    Link(Link&&) noexcept;
    Link& operator=(Link&&) noexcept;
    ~Link();

    // Blocks until a whole data message has arrived or the link fails; control frames are
    // answered on the way. With wakeFD >= 0, the fd turning readable is a stop request, seen
    // between frames however fast they come: with no data frame under way (control frames do
    // not count) the read ends at once with ErrorKind::stopped, after taking what had already
    // arrived in one read that does not wait; a message that has begun is read to its end,
    // for at most the grace after the stop was seen (control replies included), then also
    // ErrorKind::stopped. After any error the link is finished.
    Result<Message> read(int wakeFD = -1);

    // Closes the transport at once (TLS close_notify first); no close frame.
    void close();

    bool compressionAccepted() const { return compressionAccepted_; }

private:
    Result<Message> readMessage(int wakeFD);
    Result<FrameHeader> nextFrame(bool underway, int wakeFD);
    Status handleControl(const FrameHeader& h, bool underway, int wakeFD);
    Status readPayload(ByteBuffer& dst, uint64_t length, int wakeFD);
    Status skipUnread(int wakeFD);
    Status need(size_t n, bool begun, int wakeFD);
    Result<size_t> receive(std::span<char> buf, bool begun, int wakeFD);
    Result<size_t> received(Result<size_t> r);
    void startGrace();
    Status writeControl(int opcode, std::string_view payload);
    Error protocolError(std::string_view message);
    Error readLimitExceeded();

    std::unique_ptr<Transport> transport_;
    BufferedReader reader_;
    bool compressionAccepted_ = false;
    std::unique_ptr<Inflater> inflater_;  // made on the first compressed message
    ByteBuffer message_;         // the message being assembled, reused across reads
    ByteBuffer compressed_;      // wire bytes of a compressed message, reused across reads
    bool readFinal_ = true;      // FIN of the last data frame
    uint64_t unreadPayload_ = 0; // payload bytes of the current frame not read yet
    std::optional<Error> readError_;   // set once reading has failed: the link is finished
    std::optional<Error> writeError_;  // first failed control-frame write, or "close sent"
    bool closeSent_ = false;
    std::chrono::milliseconds grace_;
    std::optional<Deadline> stopGraceEnd_;  // set once the stop request has been seen
};

}  // namespace pc
