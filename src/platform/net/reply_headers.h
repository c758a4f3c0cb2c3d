// The header lines of a reply as they arrive, one at a time: the one parser of what a server
// sends before the body, so it holds for any bytes a hostile server may send.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::net::http {

/// A header of a reply.
struct Header {
    std::string name;
    std::string value;
};

/// The most header bytes a reply may have, status lines, interim blocks and line ends included.
inline constexpr std::size_t kMaxReplyHeader = std::size_t{100} << 10;

/// What the header lines of one reply have said so far.
struct ReplyHeaders {
    /// The status of the block being read: the three digits after the status line's first
    /// space, 0 when there are none.
    int status = 0;
    /// The headers of the block being read, names in canonical form, values without the blanks
    /// around them. A new status line starts them afresh, so an interim 1xx block is dropped.
    std::vector<Header> headers;
    /// The final (non-1xx) block has ended; later lines are trailers and are not taken.
    bool complete = false;
    /// Every byte taken so far.
    std::size_t bytes = 0;
};

/// What one line did.
enum class HeaderLine {
    taken,        // read (or ignored, as a line without a colon or a trailer is)
    final_block,  // the empty line that ends the final block
    too_long,     // it takes the reply past kMaxReplyHeader; nothing of it was read
};

/// Takes one line as the transfer hands it over, its line end included.
HeaderLine take_header_line(ReplyHeaders& reply, std::string_view line);

/// "content-type" becomes "Content-Type"; a name with bytes outside an HTTP token stays as
/// given.
std::string canonical_name(std::string_view name);

}  // namespace platform::net::http
