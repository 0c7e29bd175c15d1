/*
 * Reads an HTTP/1.1 response head, then works out and skips the body that follows it. readResponse
 * keeps filling a BufferedReader and hands its whole buffered text to a ResponseHeadParser. The
 * parser's feed splits off each complete line and routes the first to statusLine and the rest to
 * headerLine, until an empty line or an error. The head's bytes are then consumed and anything
 * after them stays buffered. bodyFraming reads the status and framing headers of that response,
 * and drainBody uses its result to discard at most a given number of body bytes, stepping a
 * ChunkedBodyReader state machine for chunked bodies.
 */
#include "http/response.hpp"

#include <algorithm>
#include <charconv>

#include "base/ascii.hpp"
#include "base/quote.hpp"

namespace pc {
namespace {

// Field value bytes: visible ASCII, blanks and obs-text; no control bytes (a stray CR
// included), no DEL.
bool isValueByte(char ch) {
    // The unsigned cast keeps obs-text bytes 0x80 to 0xFF above 0x20, so they pass; compared as
    // signed chars they would be negative and fail.
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
}

// "HTTP/" major "." minor, both decimal.
bool validVersion(std::string_view v) {
    constexpr std::string_view prefix = "HTTP/";
    if (!v.starts_with(prefix)) return false;
    v.remove_prefix(prefix.size());
    // Splits at the first dot after the prefix: "HTTP/1.1" passes, while "HTTP/1" (no dot),
    // "HTTP/.1" (empty major) and "HTTP/1.1.1" (minor "1.1") fail.
    auto dot = v.find('.');
    if (dot == std::string_view::npos) return false;
    auto major = v.substr(0, dot), minor = v.substr(dot + 1);
    auto digits = [](std::string_view s) {
        return !s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), isDigit);
    };
    return digits(major) && digits(minor);
}

Error headTooLarge(size_t limit) {
    return makeError("malformed HTTP response: status line and headers larger than " +
                     std::to_string(limit) + " bytes");
}

Error malformedHeaderLine(std::string_view line) {
    return makeError("malformed MIME header line: " + std::string(line));
}

}  // namespace

bool isTokenChar(char c) {
    if (isLetterOrDigit(c)) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

// Names are compared with equalFold; the views point into the stored values, so they last only
// while `headers` is left unchanged.
std::vector<std::string_view> HTTPResponse::values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [key, value] : headers)
        if (equalFold(key, name)) out.emplace_back(value);
    return out;
}

std::string canonicalHeaderName(std::string_view name) {
    std::string out(name);
    // A name with a space is accepted as sent but not touched, so it never merges with a
    // well-formed name.
    if (out.find(' ') != std::string::npos) return out;
    // `upper` is set after each byte only when that byte is "-", so a digit also ends a word's
    // start: "x-1A" becomes "X-1a", and "content-LENGTH" becomes "Content-Length".
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

// Makes the state sticky: feed loops only while the state is needMore, so every later feed returns
// malformed at once.
ResponseHeadParser::Progress ResponseHeadParser::malformed(Error e) {
    error_ = std::move(e);
    state_ = Progress::malformed;
    return state_;
}

ResponseHeadParser::Progress ResponseHeadParser::feed(std::string_view buffered, bool atEOF) {
    while (state_ == Progress::needMore) {
        // parsed_ counts the bytes of whole lines already taken from the front of `buffered`, so
        // `rest` is the unread tail; the min calls keep both offsets inside their views.
        std::string_view rest = buffered.substr(std::min(parsed_, buffered.size()));
        // Bytes of the current line already searched are not searched again, so a long
        // line fed a byte at a time costs linear time.
        size_t lineEnd = rest.find('\n', std::min(searched_, rest.size()));
        if (lineEnd == std::string_view::npos) {
            searched_ = rest.size();
            if (atEOF) {
                // Whatever came before the end is still read as a line, so a broken status
                // or header line is reported as such rather than as a short read.
                if (!rest.empty()) {
                    // Feeding this unterminated last line can only leave the state needMore or
                    // make it malformed. Complete needs an empty line, and an empty `rest` is
                    // never fed.
                    parsed_ += rest.size();
                    if (line(rest) != Progress::needMore) return state_;
                }
                return malformed(unexpectedEOF());
            }
            // The line in progress cannot end inside the bound any more.
            if (buffered.size() >= limit_) return malformed(headTooLarge(limit_));
            return state_;
        }
        // A line end at offset lineEnd of `rest` makes the head at least parsed_ + lineEnd + 1
        // bytes long. With limit_ 10, parsed_ 4 and lineEnd 6 that is 11, so the head is refused
        // before the line is read.
        if (parsed_ + lineEnd + 1 > limit_) return malformed(headTooLarge(limit_));
        std::string_view text = rest.substr(0, lineEnd);
        // A CR is stripped only right before the LF, so both CRLF and a bare LF end a line. A CR
        // anywhere else stays in the text, and a header line holding one is refused.
        if (text.ends_with('\r')) text.remove_suffix(1);
        parsed_ += lineEnd + 1;
        searched_ = 0;
        // The result is not needed here: the loop condition reads state_, which line has already
        // set.
        line(text);
    }
    return state_;
}

ResponseHeadParser::Progress ResponseHeadParser::line(std::string_view text) {
    if (!sawStatus_) return statusLine(text);
    // After the status line, the first empty line ends the head, and parsed_ then covers that
    // empty line too.
    if (text.empty()) return state_ = Progress::complete;
    return headerLine(text);
}

ResponseHeadParser::Progress ResponseHeadParser::statusLine(std::string_view text) {
    sawStatus_ = true;
    //   HTTP/1.1 SP 101 [SP reason phrase]
    size_t space = text.find(' ');
    if (space == std::string_view::npos)
        return malformed(makeError("malformed HTTP response " + quote(text)));
    std::string_view version = text.substr(0, space);
    std::string_view status = text.substr(space + 1);
    while (status.starts_with(' ')) status.remove_prefix(1);
    // Extra spaces before the code are skipped. With no space after the code, codeEnd is the size,
    // so "HTTP/1.1 200" yields an empty reason.
    size_t codeEnd = std::min(status.find(' '), status.size());
    std::string_view code = status.substr(0, codeEnd);
    // Only exactly three digits pass, and they are checked before the version, so "FOO 20" is
    // reported as a bad status code.
    if (code.size() != 3 || !std::all_of(code.begin(), code.end(), isDigit))
        return malformed(makeError("malformed HTTP status code " + quote(code)));
    if (!validVersion(version))
        return malformed(makeError("malformed HTTP version " + quote(version)));
    // "404" gives 4*100 + 0*10 + 4 = 404.
    response_.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    // The reason is everything after the single space that ends the code, later spaces included:
    // "HTTP/1.1 404 Not Found" gives "Not Found".
    response_.reason = codeEnd < status.size() ? std::string(status.substr(codeEnd + 1)) : "";
    return state_;
}

ResponseHeadParser::Progress ResponseHeadParser::headerLine(std::string_view text) {
    bool first = !sawHeaderLine_;
    sawHeaderLine_ = true;
    // `text` is never empty here, because line turns an empty line into complete, so front is in
    // range.
    if (isBlank(text.front())) {
        // A folded line continues the previous field; there is none before the first.
        if (first || response_.headers.empty())
            return malformed(makeError("malformed MIME header initial line: " + std::string(text)));
        // A folded line joins the last stored field with one space: "X-A: one" followed by "
        // two" gives the value "one two".
        std::string_view more = trimBlanks(text);
        if (!std::all_of(more.begin(), more.end(), isValueByte)) return malformed(malformedHeaderLine(more));
        auto& value = response_.headers.back().second;
        value += ' ';
        value += more;
        return state_;
    }
    // Blanks are trimmed from both ends of the line and again after the colon, so "X-A:  v  "
    // stores "v".
    std::string_view field = trimBlanks(text);
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) return malformed(malformedHeaderLine(field));
    std::string_view name = field.substr(0, colon);
    std::string_view value = field.substr(colon + 1);
    value = trimLeadingBlanks(value);
    // Spaces are allowed in a name, so "Host : x" is kept with the name "Host ", which
    // canonicalHeaderName leaves exactly as sent.
    bool nameOK = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return isTokenChar(c) || c == ' ';
    });
    if (!nameOK || !std::all_of(value.begin(), value.end(), isValueByte))
        return malformed(malformedHeaderLine(field));
    response_.headers.emplace_back(canonicalHeaderName(name), std::string(value));
    return state_;
}

// Returns how far into `bytes` the body reaches. For "3\r\nabc\r\n0\r\n\r\nXYZ", the size line
// sets remaining_ to 3 and the data is skipped in one step. The CRLF after it returns to
// sizeStart, "0" leads to the trailer, and the empty line gives done with used 13, leaving "XYZ"
// to the caller.
ChunkedBodyReader::Step ChunkedBodyReader::feed(std::string_view bytes) {
    size_t i = 0;
    // Once the state is done or bad, no byte is taken, so later calls report the same progress
    // with used 0. On bad, `i` includes the offending byte.
    while (i < bytes.size() && state_ != State::done && state_ != State::bad) {
        if (state_ == State::data) {
            // The min with the piece's unread size keeps `take` within size_t whatever remaining_
            // holds.
            size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, bytes.size() - i));
            i += take;
            remaining_ -= take;
            if (remaining_ == 0) state_ = State::dataCR;
            continue;
        }
        char c = bytes[i++];
        if (state_ == State::sizeStart || state_ == State::size)
            takeSizeByte(c);
        else
            takeLineByte(c);
    }
    Progress progress = state_ == State::done  ? Progress::complete
                        : state_ == State::bad ? Progress::malformed
                                               : Progress::needMore;
    return {progress, i};
}

// remaining_ is zero whenever a size line starts: sizeStart is the initial state, and it is
// reached again only after the data left has fallen to zero.
void ChunkedBodyReader::takeSizeByte(char c) {
    if (int v = hexValue(c); v >= 0) {
        // Sixteen hex digits fill 64 bits; more cannot be a size.
        if (remaining_ >> 60) {
            state_ = State::bad;
            return;
        }
        remaining_ = remaining_ << 4 | static_cast<uint64_t>(v);
        state_ = State::size;
    } else if (state_ == State::sizeStart) {
        state_ = State::bad;
    } else if (c == ';' || c == ' ' || c == '\t') {
        state_ = State::extension;
    } else if (c == '\r') {
        state_ = State::sizeLF;
    } else if (c == '\n') {
        state_ = afterSizeLine();
    } else {
        state_ = State::bad;
    }
}

void ChunkedBodyReader::takeLineByte(char c) {
    switch (state_) {
        case State::extension:
            // An extension is skipped byte by byte up to its LF, including any CR inside it.
            if (c == '\n') state_ = afterSizeLine();
            break;
        case State::sizeLF:
            state_ = c == '\n' ? afterSizeLine() : State::bad;
            break;
        case State::dataCR:
            // After the data only CRLF or a bare LF may follow; any other byte makes the body bad.
            state_ = c == '\r' ? State::dataLF : c == '\n' ? State::sizeStart : State::bad;
            break;
        case State::dataLF:
            state_ = c == '\n' ? State::sizeStart : State::bad;
            break;
        case State::trailerStart:
            // At the start of a trailer line, an empty line (CRLF or LF) ends the body. Any other
            // byte begins a field line, which is skipped up to its LF.
            state_ = c == '\r' ? State::lastLF : c == '\n' ? State::done : State::trailerLine;
            break;
        case State::trailerLine:
            if (c == '\n') state_ = State::trailerStart;
            break;
        case State::lastLF:
            state_ = c == '\n' ? State::done : State::bad;
            break;
        // Size states go to takeSizeByte and data goes to feed's bulk step, while done and bad
        // stop feed's loop.
        default:
            break;
    }
}

Result<HTTPResponse> readResponse(BufferedReader& reader, Transport& transport) {
    // The bound shrinks to the buffer's capacity when that is smaller, because the head must lie
    // whole in the buffered text handed to feed.
    ResponseHeadParser parser(std::min(maxResponseHead, reader.capacity()));
    for (;;) {
        switch (parser.feed(reader.buffered())) {
            case ResponseHeadParser::Progress::complete:
                // Only the head is consumed; bytes already read past the empty line stay in the
                // reader for the body.
                reader.consume(parser.headLength());
                return std::move(parser.response());
            case ResponseHeadParser::Progress::malformed:
                return fail(parser.error());
            case ResponseHeadParser::Progress::needMore:
                break;
        }
        auto got = reader.fill(transport);
        if (!got) {
            // The peer's clean end before the empty line is a short head like any other.
            if (got.error().is(ErrorKind::endOfStream)) {
                // At the stream's end feed cannot return complete, because an empty `rest` is
                // never read as a line, so error() holds the reason.
                parser.feed(reader.buffered(), true);
                return fail(parser.error());
            }
            return fail(std::move(got.error()));
        }
        // A full buffer that still holds no whole head: the parser's bound says so next
        // round; never spin on it.
        if (*got == 0 && parser.feed(reader.buffered()) == ResponseHeadParser::Progress::needMore)
            return fail(headTooLarge(reader.capacity()));
    }
}

namespace {

// Whether the last transfer coding the answer names is "chunked".
bool lastCodingIsChunked(const std::vector<std::string_view>& lines) {
    // Each line is split at commas, parameters after ";" are cut off and blanks trimmed, and the
    // last non-empty coding over all lines wins. {"gzip", "chunked;x=1, "} gives "chunked", while
    // "chunked, gzip" gives "gzip".
    std::string_view last;
    for (std::string_view line : lines) {
        size_t start = 0;
        for (;;) {
            size_t comma = std::min(line.find(',', start), line.size());
            std::string_view coding = line.substr(start, comma - start);
            coding = coding.substr(0, std::min(coding.find(';'), coding.size()));
            coding = trimBlanks(coding);
            if (!coding.empty()) last = coding;
            if (comma == line.size()) break;
            start = comma + 1;
        }
    }
    return equalFold(last, "chunked");
}

}  // namespace

BodyFraming bodyFraming(const HTTPResponse& answer) {
    using Kind = BodyFraming::Kind;
    int s = answer.status;
    if ((s >= 100 && s < 200) || s == 204 || s == 304) return {Kind::none};
    if (auto te = answer.values("Transfer-Encoding"); !te.empty())
        return {lastCodingIsChunked(te) ? Kind::chunked : Kind::toTheEnd};
    if (auto cl = answer.values("Content-Length"); !cl.empty()) {
        // Only the first Content-Length line is read.
        std::string_view v = trimBlanks(cl.front());
        size_t length = 0;
        // from_chars takes no sign and fails on overflow, so "-1", "12abc", an empty value or one
        // beyond size_t all give none.
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
        // A length that cannot be read leaves no way to find the body's end: read none.
        if (ec != std::errc{} || end != v.data() + v.size()) return {Kind::none};
        return {Kind::length, length};
    }
    return {Kind::toTheEnd};
}

void drainBody(BufferedReader& reader, Transport& transport, const BodyFraming& framing, size_t limit) {
    using Kind = BodyFraming::Kind;
    // `left` is the byte budget: 0 for none, the smaller of the length and `limit` for length, and
    // `limit` for chunked and toTheEnd. For example, Content-Length 10 with a limit of 4 reads 4
    // bytes.
    size_t left = framing.kind == Kind::none     ? 0
                  : framing.kind == Kind::length ? std::min(framing.length, limit)
                                                 : limit;
    ChunkedBodyReader chunks;
    // Takes body bytes; returns how many belong to the body and whether more may follow.
    auto take = [&](std::string_view bytes) {
        // Clipping to `left` first means the chunk reader sees only the budget. For chunked bodies
        // `used` then stops at the body's end, so bytes after it stay in the reader.
        bytes = bytes.substr(0, std::min(bytes.size(), left));
        size_t used = bytes.size();
        bool more = true;
        if (framing.kind == Kind::chunked) {
            auto step = chunks.feed(bytes);
            used = step.used;
            more = step.progress == ChunkedBodyReader::Progress::needMore;
        }
        left -= used;
        return std::pair{used, more && left > 0};
    };
    if (left == 0) return;
    auto [used, more] = take(reader.buffered());
    reader.consume(used);
    char scratch[4096];
    while (more) {
        // Reads at most min(left, 4096) bytes into a scratch buffer that is dropped once take has
        // counted them.
        auto got = transport.read(std::span<char>(scratch, std::min(left, sizeof scratch)));
        if (!got) return;
        more = take(std::string_view(scratch, *got)).second;
    }
}

}  // namespace pc
