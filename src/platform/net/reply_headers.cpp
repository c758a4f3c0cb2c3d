// The reply's header lines, after Go's reading of them: names in canonical form, folded lines
// joined, interim blocks and trailers dropped.
#include "platform/net/reply_headers.h"

#include "platform/text/text.h"

namespace platform::net::http {
namespace {

bool is_token_char(unsigned char c) {
    if (c >= 'a' && c <= 'z')
        return true;
    if (c >= 'A' && c <= 'Z')
        return true;
    if (c >= '0' && c <= '9')
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    if (text.empty())
        return false;
    for (char c : text) {
        if (!is_token_char(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

// The status of a status line ("HTTP/1.1 200 OK"): the digits among the three bytes after its
// first space, up to the first that is not one; 0 when there are none.
int status_of(std::string_view status_line) {
    size_t space = status_line.find(' ');
    if (space == std::string_view::npos)
        return 0;
    std::string_view digits = status_line.substr(space + 1, 3);
    digits = digits.substr(0, digits.find_first_not_of("0123456789"));
    return static_cast<int>(text::parse_decimal(digits).value_or(0));
}

}  // namespace

HeaderLine take_header_line(ReplyHeaders& reply, std::string_view line) {
    reply.bytes += line.size();
    if (reply.bytes > kMaxReplyHeader)
        return HeaderLine::too_long;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);

    if (line.starts_with("HTTP/")) {
        reply.headers.clear();
        reply.complete = false;
        reply.status = status_of(line);
        return HeaderLine::taken;
    }
    if (reply.complete)
        return HeaderLine::taken;  // trailers are not headers
    if (line.empty()) {
        if (reply.status >= 100 && reply.status < 200)
            return HeaderLine::taken;  // an interim block ends; the final one follows
        reply.complete = true;
        return HeaderLine::final_block;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        // An obsolete folded continuation of the previous header.
        if (!reply.headers.empty()) {
            reply.headers.back().value += ' ';
            reply.headers.back().value += text::trim_blanks(line);
        }
        return HeaderLine::taken;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return HeaderLine::taken;
    reply.headers.push_back(Header{canonical_name(line.substr(0, colon)),
                                   std::string(text::trim_blanks(line.substr(colon + 1)))});
    return HeaderLine::taken;
}

std::string canonical_name(std::string_view name) {
    std::string out(name);
    if (!is_token(name))
        return out;
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

}  // namespace platform::net::http
