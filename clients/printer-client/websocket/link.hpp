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
#include "websocket/frame.hpp"
#include "websocket/keepalive.hpp"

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

    // Makes every wait of the link go through `waiter`, whose stop request its reads obey from
    // now on (see read()). Before the first read; `waiter` must outlive the link.
    void waitThrough(const Waiter& waiter);

    // Makes the link watch the server itself, for a link through a proxy (see keepalive.hpp):
    // reads ping it (an empty ping frame) after `watch.interval` with nothing received and
    // again every interval while nothing arrives; anything received counts as life; with
    // nothing for `watch.detection` the read fails with silentServerError(). Once, before the
    // first read; the silence counts from this call. Without it the link sends nothing of its
    // own.
    void keepAlive(KeepAliveWatch watch);

    // Blocks until a whole data message has arrived or the link fails; control frames are
    // answered on the way. A stop request (see waitThrough) is seen between frames however fast
    // they come: with no data frame under way (control frames do not count) the read ends at
    // once with ErrorKind::stopped, after taking what had already arrived in one read that
    // does not wait; a message that has begun is read to its end, for at most the grace after
    // the stop was seen (control replies included), then also ErrorKind::stopped. After any
    // error the link is finished.
    Result<Message> read();

    // Closes the transport at once (TLS close_notify first); no close frame.
    void close();

    bool compressionAccepted() const { return compressionAccepted_; }

private:
    // Whether a data message has begun to arrive: a stop waits for one that has.
    enum class Progress { idle, underway };

    Result<Message> readMessage();
    Result<FrameHeader> nextFrame(Progress progress);
    Status handleControl(const FrameHeader& h, Progress progress);
    Status readPayload(ByteBuffer& dst, uint64_t length);
    // The BufferedReader's source of bytes: every transport read goes through receive().
    auto receiver(Progress progress) {
        return [this, progress](std::span<char> buf) { return receive(buf, progress); };
    }
    Result<size_t> receive(std::span<char> buf, Progress progress);
    Result<size_t> watchedRead(std::span<char> buf);
    Result<size_t> received(Result<size_t> r);
    void startGrace();
    Status writeControl(int opcode, std::string_view payload);
    // Sends a close frame with `code` and `reason` (best effort) and returns the link's error
    // "websocket: <message>".
    Error sendCloseAndFail(int code, std::string_view message, std::string_view reason);

    std::unique_ptr<Transport> transport_;
    BufferedReader reader_;
    bool compressionAccepted_ = false;
    std::unique_ptr<Inflater> inflater_;  // made on the first compressed message
    ByteBuffer message_;         // the message being assembled, reused across reads
    ByteBuffer compressed_;      // wire bytes of a compressed message, reused across reads
    bool readFinal_ = true;      // FIN of the last data frame
    std::optional<Error> readError_;   // set once reading has failed: the link is finished
    std::optional<Error> writeError_;  // first failed control-frame write, or "close sent"
    bool closeSent_ = false;
    std::chrono::milliseconds grace_;
    const Waiter* waiter_ = &Waiter::plain();
    std::optional<Deadline> stopGraceEnd_;  // set once the stop request has been seen
    std::optional<KeepAliveWatch> watch_;   // through a proxy only
    Deadline::Clock::time_point lastArrival_{};
    std::optional<Deadline::Clock::time_point> lastPing_;
};

}  // namespace pc
