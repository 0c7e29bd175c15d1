// HTTP/1.1 response reader over a buffered reader (status line and header block only).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "net/bufferedreader.hpp"

namespace pc {

struct HTTPResponse {
    int status = 0;
    std::string reason;                                        // after the code and one space
    std::vector<std::pair<std::string, std::string>> headers;  // canonical name, value; in order

    // Values of every line named `name` (any case), in order.
    std::vector<std::string_view> values(std::string_view name) const;
};

// tchar of RFC 7230: the bytes a header name or a token may hold.
bool isTokenChar(char c);

// Most bytes a status line plus header block may take.
inline constexpr size_t maxResponseHead = 64 * 1024;

// Header name in its canonical form: first letter and every letter after "-" in capitals, the
// rest in small letters ("sec-websocket-accept" -> "Sec-Websocket-Accept"). A name holding a
// space is left as it is.
std::string canonicalHeaderName(std::string_view name);

// Parses a response head as its bytes arrive, without doing any I/O. Feed it the whole
// buffered text each time (the head always starts at the first byte); it resumes where it
// stopped, so feeding one byte more at a time costs no rescanning.
//
//   HTTP/1.1 101 Switching Protocols\r\n     status line: version SP code [SP reason]
//   Upgrade: websocket\r\n                   header lines: name ":" value
//   \r\n                                     empty line ends the head; a bare LF also ends lines
//   <frame bytes...>                         not part of the head, left for the caller
class ResponseHeadParser {
public:
    enum class Progress { needMore, complete, malformed };

    explicit ResponseHeadParser(size_t limit = maxResponseHead) : limit_(limit) {}

    // `buffered` must extend what was fed before. With `atEOF` the stream has ended: a last
    // line without its line end is read as a whole line, and a head still incomplete after it
    // is "unexpected EOF".
    Progress feed(std::string_view buffered, bool atEOF = false);

    // After `complete`: bytes of the head, the empty line included, and the response.
    size_t headLength() const { return parsed_; }
    HTTPResponse& response() { return response_; }
    // After `malformed`.
    const Error& error() const { return error_; }

private:
    Progress line(std::string_view text);
    Progress statusLine(std::string_view text);
    Progress headerLine(std::string_view text);
    Progress malformed(Error e);

    size_t limit_;
    size_t parsed_ = 0;    // bytes of whole lines taken so far
    size_t searched_ = 0;  // bytes after parsed_ known to hold no line end
    bool sawStatus_ = false;
    bool sawHeaderLine_ = false;
    Progress state_ = Progress::needMore;
    HTTPResponse response_;
    Error error_;
};

// Follows a body in the chunked transfer coding as its bytes arrive, without doing any I/O or
// keeping the data: it only finds where the body ends. Feed it the bytes that follow those fed
// before, in pieces of any size. Lines may end with CRLF or a bare LF.
//
//   1a;name=value\r\n        chunk size in hexadecimal, extensions ignored
//   <0x1a bytes>\r\n         chunk data
//   0\r\n                    the last chunk
//   X-Trailer: value\r\n     trailer fields, ignored
//   \r\n                     the end of the body
class ChunkedBodyReader {
public:
    enum class Progress { needMore, complete, malformed };
    struct Step {
        Progress progress;
        size_t used;  // bytes of this piece that belong to the body (up to its end or the fault)
    };

    Step feed(std::string_view bytes);

private:
    enum class State {
        sizeStart, size, extension, sizeLF, data, dataCR, dataLF, trailerStart, trailerLine, lastLF,
        done, bad,
    };
    // One byte of a size line: hex digits, then an extension or the line's end.
    void takeSizeByte(char c);
    // One byte of the line ends around the data, of an extension, or of the trailer.
    void takeLineByte(char c);
    // A size line has ended: its data follows, or the trailer after the last chunk.
    State afterSizeLine() const { return remaining_ ? State::data : State::trailerStart; }

    State state_ = State::sizeStart;
    uint64_t remaining_ = 0;  // size while the size line is read, then data bytes still to come
};

// Reads a status line and header block. Bytes after the block stay in `reader`.
// Errors: "unexpected EOF", "malformed HTTP response %q", "malformed HTTP status code %q",
// "malformed HTTP version %q", "malformed MIME header line: ...", a too-long head, or the
// transport's error.
Result<HTTPResponse> readResponse(BufferedReader& reader, Transport& transport);

// How a response's body ends, as HTTP/1.1 reads a response: none where no body is allowed
// (1xx, 204, 304), then Transfer-Encoding (chunked when it is the last coding, else up to the end
// of the stream), then Content-Length (none when it cannot be read), else up to the end.
struct BodyFraming {
    enum class Kind { none, length, chunked, toTheEnd } kind = Kind::none;
    size_t length = 0;  // Kind::length
};
BodyFraming bodyFraming(const HTTPResponse& response);

// Reads and drops the body as its framing says, at most `limit` bytes of it: bytes already in
// `reader` count first, and the transport is never asked for more than may still be read. A
// malformed chunked body and any error end it quietly.
void drainBody(BufferedReader& reader, Transport& transport, const BodyFraming& framing, size_t limit);

}  // namespace pc
