/*
 * Tests the HTTP response-head reader, the resumable head parser and the chunked body reader by
 * pushing byte strings through an in-memory transport. The table-driven tests for the head reader
 * run each case twice, once with the input handed over whole and once a byte per read, so results
 * must not depend on how reads split the bytes. feed builds a MemoryTransport around the input and
 * runs pc::readResponse with a fresh BufferedReader, keeping both so a test can go on reading what
 * follows the head. Error cases compare the exact message text, and transport failures and
 * time-outs must come back unchanged. The last test checks the MemoryTransport itself: injected
 * write failures, recorded writes, end of stream and its snapshot counters.
 */
#include "http/response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/memorytransport.hpp"
#include "support/wsbytes.hpp"

namespace {

using pctest::MemoryTransport;

// One way of handing a test input to the reader; the byte-at-a-time form checks that partial lines
// are resumed correctly.
struct Delivery {
    const char* name;
    bool oneByteAtATime;
};
// Every table case in GoodHeads, MalformedHeads and BytesAfterHeadStayInReader runs once per entry
// here.
const Delivery deliveries[] = {{"whole", false}, {"byteByByte", true}};

// A response read from `input` through a memory transport, with what stays behind.
struct Fed {
    // Owned by Fed so that, after feed returns, a test can keep reading from the same transport
    // the head was read from.
    std::unique_ptr<MemoryTransport> transport;
    // Holds any bytes the head reader pulled in past the empty line that ends the head.
    pc::BufferedReader reader;
    // Starts as a failure, so a Fed whose read never ran cannot pass for a successful one.
    pc::Result<pc::HTTPResponse> result = pc::fail("not read");
};

Fed feed(const std::string& input, bool oneByte) {
    MemoryTransport::Options options;
    // Byte-by-byte delivery is asked for through readSizes {1}; whole delivery leaves the
    // transport's defaults.
    if (oneByte) options.readSizes = {1};
    Fed f;
    // The whole input is given as a single chunk; only readSizes decides how it is split across
    // reads.
    f.transport = std::make_unique<MemoryTransport>(std::vector<std::string>{input}, options);
    f.result = pc::readResponse(f.reader, *f.transport);
    return f;
}

// For tests that only need the outcome; the transport and reader are dropped with the Fed.
pc::Result<pc::HTTPResponse> readFrom(const std::string& input, bool oneByte) {
    return feed(input, oneByte).result;
}

// Headers are listed in arrival order, with the names as the reader is expected to store them.
struct GoodCase {
    const char* name;
    std::string input;
    int status;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Per the expectations: names are canonicalised ("x-a" and "X-A" both become "X-A"), except that a
// name holding a space stays as sent. Blanks around a value are trimmed, and folded continuation
// lines join with one space ("b", "c", "d" give "b c d"). The reason is kept byte for byte,
// trailing spaces included, and bare line feeds count as line ends.
const GoodCase goodCases[] = {
    {"upgrade",
     "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
     "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
     101, "Switching Protocols",
     {{"Upgrade", "websocket"}, {"Connection", "Upgrade"},
      {"Sec-Websocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}}},
    {"bareLineFeeds", "HTTP/1.0 200 OK\nA: b\n\n", 200, "OK", {{"A", "b"}}},
    {"duplicatesInOrder", "HTTP/1.1 200 OK\r\nx-a: 1\r\nB: 0\r\nX-A: 2\r\n\r\n", 200, "OK",
     {{"X-A", "1"}, {"B", "0"}, {"X-A", "2"}}},
    {"canonicalNames", "HTTP/1.1 101 x\r\nsec-WEBSOCKET-accept: k\r\nupgrade: WebSocket\r\n\r\n", 101,
     "x", {{"Sec-Websocket-Accept", "k"}, {"Upgrade", "WebSocket"}}},
    {"blanksAroundValue", "HTTP/1.1 101 x\r\nA: \t b c \t\r\nB:\r\n\r\n", 101, "x", {{"A", "b c"}, {"B", ""}}},
    {"foldedLine", "HTTP/1.1 101 x\r\nA: b\r\n  c\r\n\td\r\n\r\n", 101, "x", {{"A", "b c d"}}},
    {"noReason", "HTTP/1.1 407\r\n\r\n", 407, "", {}},
    {"reasonKeepsSpaces", "HTTP/1.1 403 Go  away \r\n\r\n", 403, "Go  away ", {}},
    {"spaceInNameKeptAsSent", "HTTP/1.1 200 OK\r\nbad name: v\r\n\r\n", 200, "OK", {{"bad name", "v"}}},
    {"bigVersion", "HTTP/12.34 200 OK\r\n\r\n", 200, "OK", {}},
};

TEST(ReadResponse, GoodHeads) {
    for (const auto& d : deliveries) {
        for (const auto& c : goodCases) {
            SCOPED_TRACE(std::string(c.name) + "/" + d.name);
            auto r = readFrom(c.input, d.oneByteAtATime);
            // ASSERT stops this case on failure, so the r-> reads below never touch a failed
            // result.
            ASSERT_TRUE(r) << r.error().text;
            EXPECT_EQ(r->status, c.status);
            EXPECT_EQ(r->reason, c.reason);
            // The comparison is on an ordered vector, so duplicate names must keep both their
            // values and their order.
            EXPECT_EQ(r->headers, c.headers);
        }
    }
}

// "CONNECTION" matches both "Connection" and "connection" but not "Other", and values come back in
// arrival order.
TEST(ReadResponse, ValuesMatchNamesInAnyCase) {
    auto r = readFrom("HTTP/1.1 101 x\r\nConnection: a\r\nOther: z\r\nconnection: b\r\n\r\n", false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->values("CONNECTION"), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_TRUE(r->values("Missing").empty());
}

struct BadCase {
    const char* name;
    std::string input;
    std::string error;
};

const BadCase badCases[] = {
    {"empty", "", "unexpected EOF"},
    {"endsInStatusLine", "HTTP/1.1 101 Switching", "unexpected EOF"},
    {"endsInHeaders", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n", "unexpected EOF"},
    // A cut-off last line is still read as a line, as a standard reader does.
    {"endsBeforeEmptyLineEnd", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n\r",
     "malformed MIME header line: \r"},
    {"noSpace", "HTTP/1.1101\r\n\r\n", "malformed HTTP response \"HTTP/1.1101\""},
    {"noSpaceCutShort", "HTTP/1.1", "malformed HTTP response \"HTTP/1.1\""},
    {"noSpaceQuoted", "a\"b\\c\x01\r\n\r\n", "malformed HTTP response \"a\\\"b\\\\c\\x01\""},
    {"codeNotDigits", "HTTP/1.1 10x OK\r\n\r\n", "malformed HTTP status code \"10x\""},
    {"codeTooLong", "HTTP/1.1 1010 OK\r\n\r\n", "malformed HTTP status code \"1010\""},
    {"codeMissing", "HTTP/1.1 \r\n\r\n", "malformed HTTP status code \"\""},
    {"codeSigned", "HTTP/1.1 +99 OK\r\n\r\n", "malformed HTTP status code \"+99\""},
    {"versionNotHTTP", "ICY 200 OK\r\n\r\n", "malformed HTTP version \"ICY\""},
    {"versionNoMinor", "HTTP/1 200 OK\r\n\r\n", "malformed HTTP version \"HTTP/1\""},
    {"versionLetters", "HTTP/1.x 200 OK\r\n\r\n", "malformed HTTP version \"HTTP/1.x\""},
    {"headerNoColon", "HTTP/1.1 101 OK\r\nUpgrade websocket\r\n\r\n",
     "malformed MIME header line: Upgrade websocket"},
    {"headerNoColonCutShort", "HTTP/1.1 101 OK\r\nA: b\r\nbroken",
     "malformed MIME header line: broken"},
    {"headerEmptyName", "HTTP/1.1 101 OK\r\n: v\r\n\r\n", "malformed MIME header line: : v"},
    {"headerBadNameByte", "HTTP/1.1 101 OK\r\nA(b): v\r\n\r\n", "malformed MIME header line: A(b): v"},
    {"headerControlInValue", "HTTP/1.1 101 OK\r\nA: b\x01" "c\r\n\r\n",
     "malformed MIME header line: A: b\x01" "c"},
    {"foldedFirstHeader", "HTTP/1.1 101 OK\r\n Upgrade: websocket\r\n\r\n",
     "malformed MIME header initial line:  Upgrade: websocket"},
};

TEST(ReadResponse, MalformedHeads) {
    for (const auto& d : deliveries) {
        for (const auto& c : badCases) {
            SCOPED_TRACE(std::string(c.name) + "/" + d.name);
            auto r = readFrom(c.input, d.oneByteAtATime);
            // ASSERT_FALSE guards r.error(), which is read only on a failed result.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, c.error);
        }
    }
}

// Beyond the text, the error must carry the unexpectedEOF kind so callers can tell a cut-off head
// from a malformed one.
TEST(ReadResponse, ShortHeadIsUnexpectedEOFKind) {
    auto r = readFrom("HTTP/1.1 101 OK\r\n", false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(pc::ErrorKind::unexpectedEOF));
}

TEST(ReadResponse, TransportErrorPassesUnchanged) {
    MemoryTransport::Options options;
    // The first read succeeds with the status line, and the second read, which would bring the
    // headers, fails with options.readError.
    options.failReadAt = 2;
    MemoryTransport t({"HTTP/1.1 101 OK\r\n", "Upgrade: websocket\r\n\r\n"}, options);
    pc::BufferedReader reader;
    auto r = pc::readResponse(reader, t);
    ASSERT_FALSE(r);
    // The reader must hand back the transport's own error text, not wrap it in a header-parsing
    // message.
    EXPECT_EQ(r.error().text, options.readError.text);
}

TEST(ReadResponse, TimeoutPassesUnchanged) {
    MemoryTransport::Options options;
    // With block, the transport waits after its last chunk instead of reporting end of stream, so
    // only the 50 ms deadline can end the read.
    options.atEnd = MemoryTransport::AtEnd::block;
    MemoryTransport t({"HTTP/1.1 101 OK\r\n"}, options);
    t.setReadDeadline(pc::Deadline::after(std::chrono::milliseconds(50)));
    pc::BufferedReader reader;
    auto r = pc::readResponse(reader, t);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(pc::ErrorKind::timeout));
    // The text is the transport's formatted time-out message, passed on as is.
    EXPECT_EQ(r.error().text, "read tcp 127.0.0.1:40000->127.0.0.1:8085: i/o timeout");
}

TEST(ReadResponse, BytesAfterHeadStayInReader) {
    const std::string head = "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n\r\n";
    // The extra "\r\n\r\n" after the frame checks that the reader stops at the first empty line
    // and does not go on to a later one.
    const std::string after = pctest::serverFrame(0x81, "hello") + "\r\n\r\nmore";
    for (const auto& d : deliveries) {
        SCOPED_TRACE(d.name);
        Fed f = feed(head + after, d.oneByteAtATime);
        ASSERT_TRUE(f.result) << f.result.error().text;
        // rest is sized to exactly the leftover bytes, so readInto must return all of them and no
        // more.
        std::string rest(after.size(), '\0');
        ASSERT_TRUE(f.reader.readInto(rest, *f.transport));
        EXPECT_EQ(rest, after);
    }
}

TEST(ReadResponse, HeadBound) {
    const std::string status = "HTTP/1.1 200 OK\r\n";
    // One header line padded so the whole head (empty line included) has `size` bytes.
    auto headOf = [&](size_t size) {
        // Example: status is 17 bytes and "X: \r\n\r\n" is 7, so a size of 100 gives a pad of 76.
        // size must be at least 24 here, or the unsigned subtraction wraps.
        size_t pad = size - status.size() - std::string("X: \r\n\r\n").size();
        return status + "X: " + std::string(pad, 'a') + "\r\n\r\n";
    };
    for (const auto& d : deliveries) {
        SCOPED_TRACE(d.name);
        std::string exact = headOf(pc::maxResponseHead);
        ASSERT_EQ(exact.size(), pc::maxResponseHead);
        auto ok = readFrom(exact, d.oneByteAtATime);
        ASSERT_TRUE(ok) << ok.error().text;
        // The value holds only the padding: the head size less the 17-byte status line and the 7
        // bytes of "X: " and two line ends.
        EXPECT_EQ(ok->headers.at(0).second.size(), pc::maxResponseHead - status.size() - 7);

        // A head far over the bound must fail with the same message as one byte over, not with a
        // different error.
        for (size_t size : {pc::maxResponseHead + 1, pc::maxResponseHead * 3}) {
            auto tooBig = readFrom(headOf(size), d.oneByteAtATime);
            ASSERT_FALSE(tooBig);
            EXPECT_EQ(tooBig.error().text,
                      "malformed HTTP response: status line and headers larger than 65536 bytes");
        }
    }
}

// Each feed passes the whole prefix read so far, not only the new bytes.
TEST(ResponseHeadParser, ResumesAndReportsHeadLength) {
    const std::string text = "HTTP/1.1 101 OK\r\nA: b\r\n\r\nrest";
    pc::ResponseHeadParser parser;
    size_t i = 0;
    for (; i < text.size(); ++i) {
        auto p = parser.feed(std::string_view(text).substr(0, i));
        if (p != pc::ResponseHeadParser::Progress::needMore) break;
    }
    // The loop stops at the first prefix that holds the whole head, which is the text without its
    // 4 trailing bytes of "rest".
    EXPECT_EQ(i, text.size() - 4);
    EXPECT_EQ(parser.feed(text), pc::ResponseHeadParser::Progress::complete);
    // headLength counts the head only, so a caller can take the bytes after it as the start of the
    // next data.
    EXPECT_EQ(parser.headLength(), text.size() - 4);
    EXPECT_EQ(parser.response().headers.size(), 1u);
}

TEST(ResponseHeadParser, MalformedStatusLineFailsBeforeHeadEnds) {
    // A broken first line is reported at once, not after a time-out waiting for the rest.
    pc::ResponseHeadParser parser;
    // The input has no empty line, so malformed here comes from the first line alone.
    EXPECT_EQ(parser.feed("garbage\r\n"), pc::ResponseHeadParser::Progress::malformed);
    EXPECT_EQ(parser.error().text, "malformed HTTP response \"garbage\"");
}

// A chunked body fed whole, a byte at a time and in odd pieces: where it ends (or breaks) is
// the same however the bytes arrive, and nothing after its end is taken.
TEST(ChunkedBodyReader, FindsTheEndOfTheBody) {
    using Progress = pc::ChunkedBodyReader::Progress;
    struct Case {
        const char* name;
        std::string bytes;
        Progress progress;
        size_t used;  // bytes that belong to the body (to the fault when malformed)
    };
    // Stands for the start of the next message; a correct reader must not count any of it as used.
    const std::string after = "HTTP/1.1 200 OK\r\n";  // whatever follows the body
    const std::string simple = "5\r\nhello\r\n0\r\n\r\n";
    const std::string extensions = "A;name=value;q=\"x;y\"\r\n0123456789\r\n0;last\r\n\r\n";
    const std::string trailers = "3\r\nabc\r\n0\r\nX-Trailer: 1\r\nOther: two\r\n\r\n";
    // 0x1F is 31, so each chunk holds 31 data bytes, with the size written once in capitals and
    // once in small letters.
    const std::string bigHex = "1F\r\n" + std::string(31, 'd') + "\r\n1f\r\n" + std::string(31, 'e') + "\r\n0\r\n\r\n";
    // used counts the bytes taken, up to and including the byte where a fault shows. For example,
    // "5\r\nhelloX" gives 9: 3 size bytes, 5 data bytes and the stray "X". On needMore every byte
    // given is used, and "bare line feeds" adds up as 2+3+2+5+1 = 13.
    const Case cases[] = {
        {"one chunk", simple + after, Progress::complete, simple.size()},
        {"extensions", extensions + after, Progress::complete, extensions.size()},
        {"trailers", trailers + after, Progress::complete, trailers.size()},
        {"hex of both cases", bigHex, Progress::complete, bigHex.size()},
        {"bare line feeds", "2\nok\n0\nT: v\n\n" + after, Progress::complete, 13},
        {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", Progress::complete, 20},
        {"only the last chunk", "0\r\n\r\n" + after, Progress::complete, 5},
        {"size line unfinished", "5\r", Progress::needMore, 2},
        {"data unfinished", "5\r\nhel", Progress::needMore, 6},
        {"no empty line after the last chunk", "0\r\nX: 1\r\n", Progress::needMore, 9},
        {"empty", "", Progress::needMore, 0},
        {"no size", "\r\n", Progress::malformed, 1},
        {"not hexadecimal", "zz\r\n", Progress::malformed, 1},
        {"negative", "-1\r\n", Progress::malformed, 1},
        {"junk after the size", "5x\r\nhello\r\n", Progress::malformed, 2},
        {"CR without LF", "5\rhello", Progress::malformed, 3},
        {"data longer than its size", "5\r\nhelloX\r\n", Progress::malformed, 9},
        {"seventeen hex digits", "10000000000000000\r\n", Progress::malformed, 17},
        {"CR without LF at the end", "0\r\n\rX", Progress::malformed, 5},
    };
    for (const Case& c : cases) {
        // A piece size of 0 means the bytes go in at once; 1, 3 and 7 split them at many different
        // places.
        for (size_t piece : {size_t(0), size_t(1), size_t(3), size_t(7)}) {
            SCOPED_TRACE(std::string(c.name) + (piece ? ", pieces of " + std::to_string(piece) : ", whole"));
            pc::ChunkedBodyReader reader;
            size_t used = 0;
            Progress progress = Progress::needMore;
            std::string_view rest = c.bytes;
            // Feeding stops once the reader reports an end or a fault, or the bytes run out, so
            // the total used must match whatever the split.
            do {
                std::string_view bytes = piece ? rest.substr(0, piece) : rest;
                rest.remove_prefix(bytes.size());
                auto step = reader.feed(bytes);
                // A step may take fewer bytes than offered, but never more.
                EXPECT_LE(step.used, bytes.size());
                used += step.used;
                progress = step.progress;
            } while (progress == Progress::needMore && !rest.empty());
            EXPECT_EQ(progress, c.progress);
            EXPECT_EQ(used, c.used);
        }
    }
}

TEST(MemoryTransport, CapturesWritesAndInjectsFailures) {
    MemoryTransport::Options options;
    // The second write fails; writes are counted from 1.
    options.failWriteAt = 2;
    MemoryTransport t({"ab", "c"}, options);
    ASSERT_TRUE(t.write("one"));
    auto second = t.write("two");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, "write tcp 127.0.0.1:40000->127.0.0.1:8085: write: broken pipe");
    ASSERT_TRUE(t.write("three"));
    // The failed write leaves nothing behind: only the successful writes reach the captured
    // output.
    EXPECT_EQ(t.written(), "onethree");
    char buf[8];
    // Each read returns at most one queued chunk, "ab" then "c", even though the 8-byte buffer
    // could hold both.
    EXPECT_EQ(t.read(buf).value(), 2u);
    EXPECT_EQ(t.read(buf).value(), 1u);
    auto end = t.read(buf);
    ASSERT_FALSE(end);
    // Once the chunks are used up, the default is an endOfStream error with the text "EOF".
    EXPECT_TRUE(end.error().is(pc::ErrorKind::endOfStream));
    EXPECT_EQ(end.error().text, "EOF");
    t.close();
    auto seen = t.snapshot();
    EXPECT_TRUE(seen.closed);
    EXPECT_EQ(seen.bytesRead, 3u);
    // writeCalls counts the failed call too, while writes holds only the two that succeeded.
    EXPECT_EQ(seen.writeCalls, 3);
    EXPECT_EQ(seen.writes, (std::vector<std::string>{"one", "three"}));
}

}  // namespace
