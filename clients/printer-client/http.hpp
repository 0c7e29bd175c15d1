// HTTP/1.1 response reader over a buffered reader (status line and header block only).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bufferedreader.hpp"
#include "deadline.hpp"
#include "error.hpp"

namespace pc {

struct HTTPResponse {
    int status = 0;
    std::string reason;                                        // after the code and one space
    std::vector<std::pair<std::string, std::string>> headers;  // canonical name, value; in order

    // Values of every line named `name` (any case), in order.
    std::vector<std::string_view> values(std::string_view name) const;
};

// Most bytes a status line plus header block may take.
inline constexpr size_t maxResponseHead = 64 * 1024;

// Reads a status line and header block. Bytes after the block stay in `reader`.
// Errors: "unexpected EOF", "malformed HTTP response %q", "malformed HTTP status code %q",
// "malformed HTTP version %q", "malformed MIME header line: ...", a too-long head, or the
// transport's error.
Result<HTTPResponse> readResponse(BufferedReader& reader, Transport& transport);

}  // namespace pc
