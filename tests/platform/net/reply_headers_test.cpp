// The reply's header lines: status, names, folding, interim blocks, trailers and the limit.
#include "platform/net/reply_headers.h"

#include <gtest/gtest.h>

namespace {

using platform::net::http::HeaderLine;
using platform::net::http::ReplyHeaders;

// Feeds every line and gives what the last one did.
HeaderLine feed_lines(ReplyHeaders& reply, std::initializer_list<std::string_view> lines) {
    HeaderLine last = HeaderLine::taken;
    for (std::string_view line : lines)
        last = platform::net::http::take_header_line(reply, line);
    return last;
}

std::vector<std::string> headers_shown(const ReplyHeaders& reply) {
    std::vector<std::string> out;
    for (const auto& header : reply.headers)
        out.push_back(header.name + "=" + header.value);
    return out;
}

TEST(ReplyHeaders, ReadsTheFinalBlockAsGoDoes) {
    struct Case {
        const char* name;
        std::vector<std::string_view> lines;
        HeaderLine last;
        int status;
        std::vector<std::string> headers;
    } cases[] = {
        {"plain",
         {"HTTP/1.1 200 OK\r\n", "content-type:  text/plain \r\n", "X-A: 1\r\n", "\r\n"},
         HeaderLine::final_block,
         200,
         {"Content-Type=text/plain", "X-A=1"}},
        {"interim block dropped",
         {"HTTP/1.1 100 Continue\r\n", "X-Early: 1\r\n", "\r\n", "HTTP/1.1 201 Created\r\n",
          "\r\n"},
         HeaderLine::final_block,
         201,
         {}},
        {"folded and odd lines",
         {"HTTP/2 302\r\n", "Location: /a\r\n", " \t/b \r\n", "no colon\r\n", "we ird: x\r\n",
          "\r\n"},
         HeaderLine::final_block,
         302,
         {"Location=/a /b", "we ird=x"}},
        {"trailers are not headers",
         {"HTTP/1.1 200 OK\r\n", "A: 1\r\n", "\r\n", "Trailer-Field: 2\r\n"},
         HeaderLine::taken,
         200,
         {"A=1"}},
        {"status from its first digits", {"HTTP/1.1 20x\r\n"}, HeaderLine::taken, 20, {}},
        {"no status", {"HTTP/1.1\r\n", "\r\n"}, HeaderLine::final_block, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyHeaders reply;
        HeaderLine last = HeaderLine::taken;
        for (std::string_view line : c.lines)
            last = platform::net::http::take_header_line(reply, line);
        EXPECT_EQ(last, c.last);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(headers_shown(reply), c.headers);
    }
}

// Every byte counts, interim blocks included: the line that crosses the limit is refused.
TEST(ReplyHeaders, RefusesTheLineThatCrossesTheLimit) {
    ReplyHeaders reply;
    const std::string filler = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    ASSERT_EQ(feed_lines(reply, {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n"}),
              HeaderLine::taken);
    HeaderLine last = HeaderLine::taken;
    while (last == HeaderLine::taken)
        last = platform::net::http::take_header_line(reply, filler);
    EXPECT_EQ(last, HeaderLine::too_long);
    EXPECT_GT(reply.bytes, platform::net::http::kMaxReplyHeader);
    EXPECT_LE(reply.bytes - filler.size(), platform::net::http::kMaxReplyHeader);
}

}  // namespace
