// Reading messages from a link over an in-memory transport: frames, control replies, errors,
// compression, the message limit and the stop request. The inflater alone: inflate_test.cpp.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/deflated.hpp"
#include "support/memorytransport.hpp"
#include "support/wsbytes.hpp"
#include "websocket/link.hpp"

namespace {

using pctest::bytes;
using pctest::deflatedMessage;
using pctest::deflatedZeros;
using pctest::MemoryTransport;
using namespace std::chrono_literals;

const std::string eofText = "websocket: close 1006 (abnormal closure): unexpected EOF";

// A server frame: byte 0 as given, unmasked, the shortest length encoding.
std::string frame(int byte0, std::string_view payload) {
    return pctest::serverFrame(static_cast<uint8_t>(byte0), payload);
}

std::string code(int c) { return bytes({c >> 8, c & 0xff}); }

// A frame the client wrote, unmasked.
struct ClientFrame {
    int byte0 = 0;
    std::string payload;
    std::string key;
    bool operator==(const ClientFrame& o) const { return byte0 == o.byte0 && payload == o.payload; }
};

void PrintTo(const ClientFrame& f, std::ostream* os) {
    *os << "{0x" << std::hex << f.byte0 << std::dec << ", \"";
    for (unsigned char c : f.payload) *os << "\\x" << std::hex << int(c) << std::dec;
    *os << "\"}";
}

ClientFrame pong(std::string payload) { return {0x8A, std::move(payload), {}}; }
ClientFrame closeReply(std::string payload) { return {0x88, std::move(payload), {}}; }

// Splits everything the client wrote into frames; every one must be masked, short and final.
std::vector<ClientFrame> clientFrames(std::string_view w) {
    std::string_view cut;
    std::vector<ClientFrame> frames;
    for (auto& f : pctest::decodeClientFrames(w, &cut)) {
        EXPECT_TRUE(f.masked) << "client frames are masked";
        EXPECT_LE(f.length, 125u);
        frames.push_back({f.byte0, std::move(f.payload), std::move(f.key)});
    }
    EXPECT_TRUE(cut.empty()) << "a cut frame at the end of what the client wrote";
    return frames;
}

struct ReadRun {
    std::vector<std::string> messages;
    std::vector<pc::MessageType> types;
    pc::Error error;
    std::vector<ClientFrame> written;
};

// Reads until the link fails (the script ends in EOF unless an error comes first). Each payload is
// copied as soon as read() returns it, which is as long as it has to stay valid.
ReadRun readAll(std::vector<std::string> chunks, bool compression, MemoryTransport::Options options = {},
                size_t readerCapacity = pc::BufferedReader::defaultCapacity) {
    auto transport = std::make_unique<MemoryTransport>(std::move(chunks), std::move(options));
    auto state = transport->state();
    pc::Link link(std::move(transport), pc::BufferedReader(readerCapacity), compression);
    ReadRun run;
    for (;;) {
        auto m = link.read();
        if (!m) {
            run.error = m.error();
            break;
        }
        run.messages.emplace_back(m->payload);
        run.types.push_back(m->type);
    }
    // After the first error the link only repeats it.
    auto again = link.read();
    EXPECT_FALSE(again.has_value());
    if (!again) {
        EXPECT_EQ(again.error().text, run.error.text);
    }
    run.written = clientFrames(MemoryTransport::snapshot(*state).written);
    return run;
}

struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> messages;
    std::string error;
    std::vector<ClientFrame> written;
    bool compression = false;
};

std::vector<Case> cases() {
    std::vector<Case> c = {
        {"text in one frame", frame(0x81, "hello"), {"hello"}, eofText, {}},
        {"binary and empty", frame(0x82, "\x01\x02") + frame(0x81, ""), {"\x01\x02", ""}, eofText, {}},
        {"text not UTF-8 unchanged", frame(0x81, "\xff\xfe\xc0"), {"\xff\xfe\xc0"}, eofText, {}},
        {"three frames, ping inside",
         frame(0x01, "one ") + frame(0x00, "two ") + frame(0x89, "are you there") + frame(0x80, "three"),
         {"one two three"}, eofText, {pong("are you there")}},
        {"pong ignored", frame(0x8A, "x") + frame(0x81, "a"), {"a"}, eofText, {}},
        {"ping 125", frame(0x89, std::string(125, 'p')), {}, eofText, {pong(std::string(125, 'p'))}},
        {"empty ping", frame(0x89, ""), {}, eofText, {pong("")}},
        {"16-bit length", frame(0x82, std::string(300, 'b')), {std::string(300, 'b')}, eofText, {}},
        {"control len 126", bytes({0x89, 126, 0, 126}) + std::string(126, 'p'), {},
         "websocket: len > 125 for control", {closeReply(code(1002) + "len > 125 for control")}},
        {"control without FIN", bytes({0x09, 0}), {}, "websocket: FIN not set on control",
         {closeReply(code(1002) + "FIN not set on control")}},
        {"close 1000", frame(0x88, code(1000)), {}, "websocket: close 1000 (normal)", {closeReply(code(1000))}},
        {"close 1001 with text", frame(0x88, code(1001) + "restart"), {},
         "websocket: close 1001 (going away): restart", {closeReply(code(1001))}},
        {"close empty", frame(0x88, ""), {}, "websocket: close 1005 (no status)", {closeReply("")}},
        {"close one byte", frame(0x88, "\x03"), {}, "websocket: close 1005 (no status)", {closeReply("")}},
        {"close 4000 bye", frame(0x88, code(4000) + "bye"), {}, "websocket: close 4000: bye",
         {closeReply(code(4000))}},
        {"close 1012", frame(0x88, code(1012)), {}, "websocket: close 1012", {closeReply(code(1012))}},
        {"close text not UTF-8", frame(0x88, code(1000) + "\xed\xa0\x80"), {},
         "websocket: invalid utf8 payload in close frame",
         {closeReply(code(1002) + "invalid utf8 payload in close frame")}},
        {"frames after close unread", frame(0x88, code(1000)) + frame(0x81, "late"), {},
         "websocket: close 1000 (normal)", {closeReply(code(1000))}},
        {"masked frame", bytes({0x81, 0x81, 1, 2, 3, 4, 'a'}), {}, "websocket: bad MASK",
         {closeReply(code(1002) + "bad MASK")}},
        {"RSV2, opcode 3 and MASK", bytes({0xA3, 0x80, 0, 0, 0, 0}), {}, "websocket: RSV2 set, bad opcode 3, bad MASK",
         {closeReply(code(1002) + "RSV2 set, bad opcode 3, bad MASK")}},
        {"continuation after FIN", frame(0x80, "x"), {}, "websocket: continuation after FIN",
         {closeReply(code(1002) + "continuation after FIN")}},
        {"data before FIN", frame(0x01, "a") + frame(0x81, "b"), {}, "websocket: data before FIN",
         {closeReply(code(1002) + "data before FIN")}},
        {"RSV1 without deflate", frame(0xC1, "x"), {}, "websocket: RSV1 set", {closeReply(code(1002) + "RSV1 set")}},
        {"EOF inside header", bytes({0x82, 126, 1}), {}, eofText, {}},
        {"EOF inside payload", frame(0x81, "hello").substr(0, 4), {}, eofText, {}},
        {"EOF inside ping payload", frame(0x89, "ping").substr(0, 4), {}, eofText, {}},
        {"EOF inside fragmented message", frame(0x01, "part"), {}, eofText, {}},
        {"64-bit length top bit", bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 1}), {}, "websocket: read limit exceeded",
         {closeReply(code(1009))}},
        // No payload follows: the limit is judged on the header alone.
        {"length over the limit", bytes({0x82, 127, 0, 0, 0, 0, 0x04, 0, 0, 1}), {}, "websocket: read limit exceeded",
         {closeReply(code(1009))}},
        {"frames summing over the limit",
         frame(0x02, std::string(1000, 'a')) + bytes({0x00, 127, 0, 0, 0, 0, 0x03, 0xff, 0xfc, 0x19}), {},
         "websocket: read limit exceeded", {closeReply(code(1009))}},
        {"compressed",
         frame(0xC1, deflatedMessage("hello, compressed world")) + frame(0xC1, deflatedMessage("hello again")),
         {"hello, compressed world", "hello again"}, eofText, {}, true},
        {"compressed over two frames, RSV1 on the first only",
         [] {
             std::string z = deflatedMessage(std::string(5000, 'z') + "tail");
             return frame(0x41, z.substr(0, 3)) + frame(0x89, "p") + frame(0x80, z.substr(3));
         }(),
         {std::string(5000, 'z') + "tail"}, eofText, {pong("p")}, true},
        {"uncompressed on a compressing link", frame(0x81, "plain") + frame(0xC1, deflatedMessage("")), {"plain", ""},
         eofText, {}, true},
        {"compressed, stored block cut short", frame(0xC1, bytes({0x00, 100, 0, 0x9b, 0xff}) + "short"), {},
         "unexpected EOF", {}, true},
        {"compressed, corrupt", frame(0xC1, bytes({0xff, 0xff, 0xff})), {}, "invalid block type", {}, true},
        {"deflate bomb", frame(0xC2, deflatedZeros(100)), {}, "websocket: read limit exceeded",
         {closeReply(code(1009))}, true},
    };
    for (int bad : {0, 999, 1004, 1005, 1006, 1014, 1015, 1016, 2999, 5000, 65535}) {
        std::string text = "bad close code " + std::to_string(bad);
        c.push_back({"close " + std::to_string(bad), frame(0x88, code(bad) + "x"), {}, "websocket: " + text,
                     {closeReply(code(1002) + text)}});
    }
    return c;
}

TEST(Read, FrameSequences) {
    // Whole, one byte at a time, and ragged reads that cut headers and payloads anywhere.
    const std::pair<const char*, std::vector<size_t>> deliveries[] = {
        {"whole", {}}, {"one byte at a time", {1}}, {"ragged", {3, 1, 7, 2, 1, 11, 5}}};
    for (const Case& c : cases()) {
        for (const auto& [delivery, readSizes] : deliveries) {
            SCOPED_TRACE(c.name + " (" + delivery + ")");
            // The bomb would take 100 reads of a few hundred bytes per MiB; whole is enough there.
            if (!readSizes.empty() && c.input.size() > 20000) continue;
            MemoryTransport::Options options;
            options.readSizes = readSizes;
            ReadRun run = readAll({c.input}, c.compression, options);
            EXPECT_EQ(run.messages, c.messages);
            EXPECT_EQ(run.error.text, c.error);
            EXPECT_EQ(run.written, c.written);
        }
    }
}

// Messages handed on where they lie in the read buffer, and those around them that are not:
// frames that end exactly at the buffer's end, that straddle it, that fill it, that are larger
// than it, a header cut by it, and the reads that refill the buffer after a message was handed
// on from it. Read from a small buffer, so that a few frames reach its end; every payload has
// bytes of its own, so that one taken from the wrong place shows.
TEST(Read, MessagesAroundTheBuffersEnd) {
    constexpr size_t capacity = 256;
    auto payload = [](size_t n, int seed) {
        std::string p(n, '\0');
        for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>(seed * 31 + i * 7 + i / 251);
        return p;
    };
    struct Sent {
        int byte0;
        size_t size;
    };
    struct BufferCase {
        const char* name;
        std::vector<Sent> frames;  // each with a payload of its own; the messages are the final ones
    };
    const BufferCase bufferCases[] = {
        // 122 + 122 + 12 bytes: the third frame ends at the buffer's end, the fourth refills it.
        {"ends at the end", {{0x81, 120}, {0x82, 120}, {0x81, 10}, {0x81, 5}, {0x82, 0}}},
        // 122 + 135 bytes: all but the last byte of the second frame is in the buffer.
        {"last byte past the end", {{0x81, 120}, {0x82, 131}, {0x81, 4}}},
        // 204 bytes, then a frame over bytes 204 to 306, then one read in place again.
        {"straddles the end", {{0x82, 200}, {0x81, 100}, {0x81, 30}, {0x82, 126}}},
        // A 16-bit length of 252: the frame is the whole buffer.
        {"fills the buffer", {{0x82, 252}, {0x81, 252}, {0x81, 1}}},
        {"larger than the buffer", {{0x81, 40}, {0x82, 1000}, {0x81, 40}, {0x82, 300}, {0x81, 3}}},
        // 255 bytes, then a 16-bit header whose first byte is the buffer's last.
        {"header cut by the end", {{0x81, 251}, {0x82, 300}, {0x81, 2}}},
        {"around a ping and a fragmented message",
         {{0x81, 100}, {0x89, 125}, {0x01, 20}, {0x00, 100}, {0x80, 9}, {0x82, 200}, {0x81, 7}}},
    };
    const std::pair<const char*, std::vector<size_t>> deliveries[] = {
        {"whole", {}}, {"one byte at a time", {1}}, {"ragged", {3, 1, 7, 2, 1, 11, 5}}};
    for (const BufferCase& c : bufferCases) {
        std::string wire;
        std::vector<std::string> messages;
        std::vector<pc::MessageType> types;
        std::vector<ClientFrame> pongs;
        std::string assembling;
        for (size_t i = 0; i < c.frames.size(); ++i) {
            const Sent& f = c.frames[i];
            std::string p = payload(f.size, static_cast<int>(i));
            wire += frame(f.byte0, p);
            if (f.byte0 == 0x89) {
                pongs.push_back(pong(p));
                continue;
            }
            if ((f.byte0 & 0x0f) != 0) types.push_back(static_cast<pc::MessageType>(f.byte0 & 0x0f));
            assembling += p;
            if (f.byte0 & 0x80) messages.push_back(std::exchange(assembling, {}));
        }
        for (const auto& [delivery, readSizes] : deliveries) {
            SCOPED_TRACE(std::string(c.name) + " (" + delivery + ")");
            MemoryTransport::Options options;
            options.readSizes = readSizes;
            ReadRun run = readAll({wire}, false, options, capacity);
            EXPECT_TRUE(run.messages == messages) << "payloads differ";
            EXPECT_EQ(run.types, types);
            EXPECT_EQ(run.error.text, eofText);
            EXPECT_EQ(run.written, pongs);
        }
    }
}

TEST(Read, ErrorKinds) {
    ReadRun eof = readAll({frame(0x81, "a")}, false);
    EXPECT_TRUE(eof.error.is(pc::ErrorKind::unexpectedEOF));
}

// The pong goes out while the message is still being assembled, before read() returns it.
TEST(Read, PongWrittenBeforeMessageReturned) {
    auto transport = std::make_unique<MemoryTransport>(
        std::vector<std::string>{frame(0x01, "a") + frame(0x89, "p1") + frame(0x80, "b") + frame(0x89, "p2")});
    auto state = transport->state();
    pc::Link link(std::move(transport), pc::BufferedReader(), false);
    auto m = link.read();
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->payload, "ab");
    EXPECT_EQ(m->type, pc::MessageType::text);
    auto seen = MemoryTransport::snapshot(*state);
    std::vector<ClientFrame> written = clientFrames(seen.written);
    ASSERT_EQ(seen.writes.size(), 1u) << "each control frame in one write";
    EXPECT_EQ(written, std::vector<ClientFrame>{pong("p1")});
}

// Every control reply is written under a deadline of its own, at most a second away, which
// does not outlive it: a later write of the transport (a TLS renegotiation during a read)
// must not find it passed.
TEST(Read, ControlReplyDeadlineEndsWithTheReply) {
    const std::vector<std::pair<const char*, std::string>> replies = {
        {"pong", frame(0x89, "p")},
        {"close reply", frame(0x88, code(1000))},
        {"protocol error", frame(0x83, "")},
    };
    for (const auto& [name, input] : replies) {
        SCOPED_TRACE(name);
        auto transport = std::make_unique<MemoryTransport>(std::vector<std::string>{input});
        auto state = transport->state();
        pc::Link link(std::move(transport), pc::BufferedReader(), false);
        auto begin = pc::Deadline::Clock::now();
        (void)link.read();
        auto end = pc::Deadline::Clock::now();
        auto seen = MemoryTransport::snapshot(*state);
        ASSERT_EQ(seen.writeDeadlines.size(), 1u);
        ASSERT_TRUE(seen.writeDeadlines[0] && seen.writeDeadlines[0]->isSet());
        EXPECT_GT(seen.writeDeadlines[0]->when(), begin);
        EXPECT_LE(seen.writeDeadlines[0]->when(), end + 1s);
        ASSERT_TRUE(seen.writeDeadline.has_value());
        EXPECT_FALSE(seen.writeDeadline->isSet()) << "the reply's deadline was left in place";
    }
}

TEST(Read, MaskingKeyFreshPerFrame) {
    std::string input;
    for (int i = 0; i < 8; ++i) input += frame(0x89, "same");
    ReadRun run = readAll({input}, false);
    ASSERT_EQ(run.written.size(), 8u);
    std::set<std::string> keys;
    for (auto& f : run.written) keys.insert(f.key);
    EXPECT_GE(keys.size(), 7u) << "keys repeat";  // a repeat among 8 random keys is ~1e-8
}

TEST(Read, TransportErrorsPassUnchanged) {
    std::vector<pc::Error> errors = {
        pc::networkError("read", "127.0.0.1:40000->127.0.0.1:8085", "read: connection reset by peer"),
        // TLS: the TCP stream ended inside a record; not the clean end of the stream.
        pc::makeError("unexpected EOF", pc::ErrorKind::unexpectedEOF),
    };
    for (const auto& e : errors) {
        SCOPED_TRACE(e.text);
        MemoryTransport::Options options;
        options.readSizes = {1};
        options.failReadAt = 5;  // inside the header of the second message
        options.readError = e;
        ReadRun run = readAll({frame(0x81, "a") + frame(0x81, "b")}, false, options);
        EXPECT_EQ(run.messages, std::vector<std::string>{"a"});
        EXPECT_EQ(run.error.text, e.text);
        EXPECT_TRUE(run.written.empty());
    }
}

TEST(Read, PongWriteFailureEndsReading) {
    MemoryTransport::Options options;
    options.failWriteAt = 1;
    ReadRun run = readAll({frame(0x89, "p") + frame(0x81, "never")}, false, options);
    EXPECT_TRUE(run.messages.empty());
    EXPECT_EQ(run.error.text, options.writeError.text);
}

// A failed close reply is passed over: the close error still ends reading.
TEST(Read, CloseReplyFailurePassedOver) {
    MemoryTransport::Options options;
    options.failWriteAt = 1;
    ReadRun run = readAll({frame(0x88, code(1001))}, false, options);
    EXPECT_EQ(run.error.text, "websocket: close 1001 (going away)");
}

TEST(Read, TwentyMegabyteMessage) {
    std::string big(20'000'000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    std::string wire = frame(0x82, big) + frame(0x81, "after");
    // Odd chunk sizes so payloads and headers straddle reads.
    std::vector<std::string> chunks;
    for (size_t at = 0; at < wire.size(); at += 70001) chunks.push_back(wire.substr(at, 70001));
    ReadRun run = readAll(chunks, false);
    ASSERT_EQ(run.messages.size(), 2u);
    EXPECT_TRUE(run.messages[0] == big);
    EXPECT_EQ(run.types[0], pc::MessageType::binary);
    EXPECT_EQ(run.messages[1], "after");
    EXPECT_EQ(run.error.text, eofText);
}

// Heap bytes in use as the allocator counts them, mapped blocks included.
size_t heapInUse() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// A buffer grown past a megabyte for one message is given back at the next read, also when that
// read hands on a message where it lies in the read buffer and needs no buffer of its own.
TEST(Read, LargeMessageBufferGivenBackAtTheNextRead) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator is not the one counted here";
#endif
    const std::string big(8 << 20, 'b');
    // The last fragment comes through the read buffer, and the small messages whole with it.
    auto transport = std::make_unique<MemoryTransport>(std::vector<std::string>{
        frame(0x02, big), frame(0x80, "end") + frame(0x81, "small") + frame(0x81, "next")});
    pc::Link link(std::move(transport), pc::BufferedReader(), false);
    auto large = link.read();
    ASSERT_TRUE(large) << large.error().text;
    EXPECT_EQ(large->payload.size(), big.size() + 3);
    const size_t holding = heapInUse();
    for (std::string_view expected : {"small", "next"}) {
        auto m = link.read();
        ASSERT_TRUE(m) << m.error().text;
        EXPECT_EQ(m->payload, expected);
        EXPECT_LT(heapInUse() + big.size(), holding) << "still held after " << expected;
    }
}

// A peer that never pauses: after `prefix`, `unit` again and again, as fast as the link reads,
// so no read ever has to wait. On read number `stopAtRead` the stop request arrives (a byte
// request()). Writes succeed at once; each is recorded with the deadlines then in force.
// So that a link that never stops cannot hang the test, the stream ends (EOF) after
// `streamFor`.
class StreamingTransport : public pc::Transport {
public:
    struct Options {
        std::string prefix;
        std::string unit;
        pc::StopRequest* stop = nullptr;
        int stopAtRead = 0;
        std::chrono::milliseconds grace{};
        const pc::Waiter* waiter = nullptr;
        std::chrono::milliseconds streamFor = 4000ms;
    };
    struct State {
        int reads = 0;
        int writes = 0;
        int writesWithoutDeadline = 0;     // a control reply must be bounded
        int writesPastOneSecond = 0;       // ... by one second
        int writesOutlivingTheGrace = 0;   // ... and by the stop's grace, once it runs: a wait
                                           // for room would end by its end
        int readsUnderAWriteDeadline = 0;  // a write deadline left behind by a reply
    };

    explicit StreamingTransport(Options options)
        : options_(std::move(options)), end_(pc::Deadline::after(options_.streamFor)),
          state_(std::make_shared<State>()) {}
    std::shared_ptr<State> state() const { return state_; }

    pc::Result<size_t> read(std::span<char> buf) override {
        ++state_->reads;
        if (state_->reads == options_.stopAtRead) {
            options_.stop->request();
            stopped_ = true;
        }
        if (writeDeadline_.isSet()) ++state_->readsUnderAWriteDeadline;
        // As a socket does: a passed deadline fails the read even when bytes wait.
        if (readDeadline_.passed())
            return pc::fail(pc::networkError("read", addresses(), pc::timeoutCause, pc::ErrorKind::timeout));
        if (end_.passed()) return pc::fail(pc::endOfStream());
        size_t n = 0;
        while (n < buf.size()) {
            const std::string& source = sent_ < options_.prefix.size() ? options_.prefix : options_.unit;
            size_t at = sent_ < options_.prefix.size() ? sent_ : (sent_ - options_.prefix.size()) % source.size();
            size_t take = std::min(buf.size() - n, source.size() - at);
            std::memcpy(buf.data() + n, source.data() + at, take);
            n += take;
            sent_ += take;
        }
        return n;
    }
    pc::Status write(std::string_view) override {
        ++state_->writes;
        if (!writeDeadline_.isSet()) {
            ++state_->writesWithoutDeadline;
        } else {
            if (writeDeadline_.when() - pc::Deadline::Clock::now() > 1s) ++state_->writesPastOneSecond;
        }
        // After the stop, a wait of a write would end by the stop at once, or by a grace that
        // started no later than now.
        const bool boundByTheStop =
            onStop_.watches() && (!onStop_.graceEnd().isSet() ||
                                  onStop_.graceEnd().when() <= pc::Deadline::Clock::now() + options_.grace);
        if (stopped_ && !boundByTheStop) ++state_->writesOutlivingTheGrace;
        return {};
    }
    void setReadDeadline(pc::Deadline d) override { readDeadline_ = d; }
    void setWriteDeadline(pc::Deadline d) override { writeDeadline_ = d; }
    void setOnStop(pc::OnStop onStop) override { onStop_ = onStop; }  // never waits: only recorded
    const pc::Waiter& waiter() const override { return *options_.waiter; }
    void close() override {}
    std::string addresses() const override { return "127.0.0.1:40000->127.0.0.1:8085"; }

private:
    Options options_;
    pc::Deadline end_;
    size_t sent_ = 0;
    pc::Deadline readDeadline_ = pc::Deadline::none();
    pc::Deadline writeDeadline_ = pc::Deadline::none();
    pc::OnStop onStop_ = pc::OnStop::endWait();
    bool stopped_ = false;
    std::shared_ptr<State> state_;
};

// The stop is seen between frames however fast they come: control frames between messages end
// the read at once, a message under way ends with the grace, replies included.
TEST(Stop, PeerThatNeverPauses) {
    constexpr auto grace = 400ms;
    struct StreamCase {
        const char* name;
        std::string prefix;
        std::string unit;
        bool underway;  // a message has begun when the stop comes
        bool pongs;
    };
    const StreamCase streamCases[] = {
        {"empty pongs between messages", frame(0x81, "first"), frame(0x8A, ""), false, false},
        {"pings between messages", frame(0x81, "first"), frame(0x89, ""), false, true},
        {"empty continuations of a message", frame(0x81, "first") + frame(0x01, "begun"), frame(0x00, ""), true,
         false},
        {"pings inside a message", frame(0x81, "first") + frame(0x01, "begun"), frame(0x89, ""), true, true},
    };
    for (const StreamCase& c : streamCases) {
        SCOPED_TRACE(c.name);
        pc::StopRequest stop;
        pc::Waiter waiter(&stop);
        auto transport = std::make_unique<StreamingTransport>(StreamingTransport::Options{
            .prefix = c.prefix, .unit = c.unit, .stop = &stop, .stopAtRead = 3, .grace = grace, .waiter = &waiter});
        auto state = transport->state();
        pc::Link link(std::move(transport), pc::BufferedReader(), false, {.grace = grace});
        auto first = link.read();
        ASSERT_TRUE(first) << first.error().text;
        EXPECT_EQ(first->payload, "first");

        auto begin = pc::Deadline::Clock::now();
        auto m = link.read();
        auto took = pc::Deadline::Clock::now() - begin;
        ASSERT_FALSE(m);
        EXPECT_TRUE(m.error().is(pc::ErrorKind::stopped)) << m.error().text;
        if (c.underway) {
            EXPECT_GE(took, grace);
        } else {
            // Counted, not timed: one read after the stop takes what had arrived, and no more.
            EXPECT_EQ(state->reads, 3 + 1) << "control frames between messages do not hold a stop";
        }
        EXPECT_EQ(state->writes > 0, c.pongs);
        EXPECT_EQ(state->writesWithoutDeadline, 0);
        EXPECT_EQ(state->writesPastOneSecond, 0);
        EXPECT_EQ(state->writesOutlivingTheGrace, 0);
    }
}

TEST(Stop, IdleReadEndsAtOnce) {
    pc::StopRequest stop;
    pc::Waiter waiter(&stop);
    MemoryTransport::Options options;
    options.atEnd = MemoryTransport::AtEnd::block;
    options.waiter = &waiter;
    auto transport = std::make_unique<MemoryTransport>(std::vector<std::string>{frame(0x81, "first")}, options);
    auto state = transport->state();
    pc::Link link(std::move(transport), pc::BufferedReader(), false);
    auto m = link.read();
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->payload, "first");

    std::thread stopper([&] { stop.request(); });
    auto stopped = link.read();
    stopper.join();
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().is(pc::ErrorKind::stopped)) << stopped.error().text;
    EXPECT_TRUE(clientFrames(MemoryTransport::snapshot(*state).written).empty());
}

// A frame that has begun is read to its end after the stop request, within the grace.
TEST(Stop, FrameUnderWayFinishes) {
    struct StopCase {
        const char* name;
        std::string wire;
        size_t firstPart;  // bytes there before the stop; the rest follows during the grace
        std::vector<ClientFrame> written;
    };
    const std::vector<StopCase> stopCases = {
        {"fragmented message", frame(0x01, "begun ") + frame(0x80, "and finished"), 10, {}},
        {"ping inside the message", frame(0x01, "begun ") + frame(0x89, "ping") + frame(0x80, "and finished"), 11,
         {pong("ping")}},
    };
    for (const StopCase& c : stopCases) {
        SCOPED_TRACE(c.name);
        pc::StopRequest stop;
        stop.request();
        pc::Waiter waiter(&stop);
        MemoryTransport::Options options;
        options.atEnd = MemoryTransport::AtEnd::block;
        options.waiter = &waiter;
        auto transport =
            std::make_unique<MemoryTransport>(std::vector<std::string>{c.wire.substr(0, c.firstPart)}, options);
        auto state = transport->state();
        pc::Link link(std::move(transport), pc::BufferedReader(), false);

        // The rest arrives once the link has started its grace period (the end of which now ends
        // the transport's waits).
        std::thread sender([&] {
            for (int i = 0; i < 5000; ++i) {
                if (MemoryTransport::snapshot(*state).onStop.graceEnd().isSet()) break;
                std::this_thread::sleep_for(1ms);
            }
            MemoryTransport::push(*state, c.wire.substr(c.firstPart));
        });
        auto begin = pc::Deadline::Clock::now();
        auto m = link.read();
        sender.join();
        ASSERT_TRUE(m) << m.error().text;
        EXPECT_EQ(m->payload, "begun and finished");
        auto seen = MemoryTransport::snapshot(*state);
        ASSERT_TRUE(seen.onStop.graceEnd().isSet());
        EXPECT_LE(seen.onStop.graceEnd().when() - begin, pc::stopGrace + 1s);
        EXPECT_EQ(clientFrames(seen.written), c.written);
        auto next = link.read();
        ASSERT_FALSE(next);
        EXPECT_TRUE(next.error().is(pc::ErrorKind::stopped));
    }
}

// Part of a control frame is no message: with no data frame begun, the stop ends the read at
// once and the ping stays unanswered.
TEST(Stop, ControlFrameBetweenMessagesEndsAtOnce) {
    pc::StopRequest stop;
    stop.request();
    pc::Waiter waiter(&stop);
    MemoryTransport::Options options;
    options.atEnd = MemoryTransport::AtEnd::block;
    options.waiter = &waiter;
    std::string wire = frame(0x89, "ping") + frame(0x81, "never read");
    auto transport = std::make_unique<MemoryTransport>(std::vector<std::string>{wire.substr(0, 3)}, options);
    auto state = transport->state();
    pc::Link link(std::move(transport), pc::BufferedReader(), false);
    MemoryTransport::push(*state, wire.substr(3));
    auto m = link.read();
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(pc::ErrorKind::stopped)) << m.error().text;
    EXPECT_EQ(MemoryTransport::snapshot(*state).written, "");
}

// A message that never completes ends with the grace period.
TEST(Stop, GraceRunsOut) {
    constexpr auto grace = 300ms;
    pc::StopRequest stop;
    stop.request();
    pc::Waiter waiter(&stop);
    MemoryTransport::Options options;
    options.atEnd = MemoryTransport::AtEnd::block;
    options.waiter = &waiter;
    auto transport =
        std::make_unique<MemoryTransport>(std::vector<std::string>{frame(0x81, "never complete").substr(0, 6)}, options);
    pc::Link link(std::move(transport), pc::BufferedReader(), false, {.grace = grace});
    auto begin = pc::Deadline::Clock::now();
    auto m = link.read();
    auto took = pc::Deadline::Clock::now() - begin;
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(pc::ErrorKind::stopped)) << m.error().text;
    EXPECT_GE(took, grace);
}

}  // namespace
