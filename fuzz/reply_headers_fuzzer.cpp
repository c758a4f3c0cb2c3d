// Fuzzes the reading of a reply's header lines, the one parser of what a server sends before
// the body. The input is the header bytes, cut after each line feed as libcurl hands them over.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/net/reply_headers.h"

namespace {

using platform::net::http::HeaderLine;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    platform::net::http::ReplyHeaders reply;
    std::size_t fed = 0;
    std::size_t since_status = 0;  // lines since the last status line
    bool ended = false;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        rest.remove_prefix(line.size());
        fed += line.size();
        const auto headers_before = reply.headers.size();
        const bool was_complete = reply.complete;

        HeaderLine result = platform::net::http::take_header_line(reply, line);
        FUZZ_CHECK(reply.bytes == fed);
        if (result == HeaderLine::too_long) {
            // Only a line past the limit is refused, and nothing of it is read.
            FUZZ_CHECK(fed > platform::net::http::kMaxReplyHeader);
            FUZZ_CHECK(reply.headers.size() == headers_before);
            break;
        }
        FUZZ_CHECK(fed <= platform::net::http::kMaxReplyHeader);
        FUZZ_CHECK(reply.status >= 0 && reply.status <= 999);
        const bool status_line = line.starts_with("HTTP/");
        since_status = status_line ? 0 : since_status + 1;
        FUZZ_CHECK(reply.headers.size() <= since_status);
        if (result == HeaderLine::final_block) {
            // Only an empty line ends a block, and only a final one is reported.
            FUZZ_CHECK(reply.complete && !was_complete);
            FUZZ_CHECK(reply.status < 100 || reply.status >= 200);
            ended = true;
        }
        // Trailers after the final block add nothing.
        if (was_complete && !status_line)
            FUZZ_CHECK(reply.headers.size() == headers_before && reply.complete);
    }
    (void)ended;
    for (const auto& header : reply.headers) {
        // A name ends at the first colon and is in canonical form already.
        FUZZ_CHECK(header.name.find(':') == std::string::npos);
        FUZZ_CHECK(platform::net::http::canonical_name(header.name) == header.name);
        FUZZ_CHECK(header.name.empty() || !is_blank(header.name.front()));
        FUZZ_CHECK(header.value.find('\n') == std::string::npos);
    }
    return 0;
}
