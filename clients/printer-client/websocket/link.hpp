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
#include "base/wait.hpp"
#include "net/bufferedreader.hpp"
#include "net/transport.hpp"
#include "websocket/controlwriter.hpp"
#include "websocket/frame.hpp"
#include "websocket/limits.hpp"
#include "websocket/readpolicy.hpp"

namespace pc {

// The values are the frames' opcodes.
enum class MessageType { text = opcode::text, binary = opcode::binary };

// A message as read. The payload points into the link's own buffers and stays valid until the
// next read() or close() of the link.
struct Message {
    MessageType type = MessageType::text;
    std::string_view payload;
};

class Inflater;  // permessage-deflate state, created only when the server accepted it

class Link {
public:
    // Takes the transport and the reader that already holds the bytes after the 101 answer.
    // Every wait of the link goes through the transport's waiter, whose stop request its reads
    // obey (see read()); `rules` say how (the stop's grace, a keep-alive watch through a proxy).
    Link(std::unique_ptr<Transport> transport, BufferedReader reader, bool compressionAccepted,
         ReadRules rules = {});
    Link(Link&&) noexcept;
    Link& operator=(Link&&) noexcept;
    ~Link();

    // Blocks until a whole data message has arrived or the link fails; control frames are
    // answered on the way. A stop request is seen between frames however fast they come (see
    // ReadPolicy): with no data frame under way (control frames do not count) the read ends at
    // once with ErrorKind::stopped; a message that has begun is read to its end, for at most the
    // grace after the stop was seen. Once the link has seen the stop, whatever ends it ends as
    // ErrorKind::stopped: the run is over, a server that closes in the grace changes nothing.
    // After any error the link is finished.
    // A message whose one frame lies whole in the read buffer (FIN, text or binary, not
    // compressed) is handed on where it lies: its payload points into the read buffer, which
    // nothing refills before the next read() or close(). Any other message is assembled in a
    // buffer of the link's own, kept as long.
    Result<Message> read() {
        // No message is under way here (a read ends with a frame that has FIN, or finishes the
        // link), as parseCommonHeader asks. A whole frame in the buffer takes no transport read,
        // so the stop's rule has nothing to see; a 16-bit length is within the message limit.
        FrameHeader h;
        const std::string_view bytes = reader_.buffered();
        if (!generalRead_ && parseCommonHeader(bytes, h) && bytes.size() - h.headerLength >= h.length) {
            reader_.consume(h.headerLength + h.length);
            return Message{static_cast<MessageType>(h.opcode),
                           std::string_view(bytes.data() + h.headerLength, h.length)};
        }
        return readGeneral();
    }

    // Closes the transport at once (TLS close_notify first); no close frame.
    void close();

    bool compressionAccepted() const { return compressionAccepted_; }

private:
    Result<Message> readGeneral();
    Result<Message> readMessage();
    Result<FrameHeader> nextFrame(ReadPhase phase);
    Status handleControl(const FrameHeader& h, ReadPhase phase);
    Status readPayload(ByteBuffer& dst, uint64_t length);
    // The BufferedReader's source of bytes: every transport read goes through the read policy.
    auto readerSource(ReadPhase phase) {
        return [this, phase](std::span<char> buf) { return policy_.read(*transport_, writer_, buf, phase); };
    }
    Error closeAndFail(int code, std::string_view message, std::string_view reason) {
        return writer_.closeAndFail(*transport_, code, message, reason);
    }

    std::unique_ptr<Transport> transport_;
    BufferedReader reader_;
    ControlWriter writer_;
    ReadPolicy policy_;
    bool compressionAccepted_ = false;
    std::unique_ptr<Inflater> inflater_;  // made on the first compressed message
    ByteBuffer message_;         // the message being assembled, reused across reads
    ByteBuffer compressed_;      // wire bytes of a compressed message, reused across reads
    bool lastDataFrameFinal_ = true;  // FIN of the last data frame: no message under way
    std::optional<Error> readError_;   // set once reading has failed: the link is finished
    // The next read must go the general way, which sees to what the in-place one does not:
    // reading has failed, or a buffer has grown past what is kept between messages.
    bool generalRead_ = false;
};

}  // namespace pc
