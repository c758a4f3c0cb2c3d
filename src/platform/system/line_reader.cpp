// Line reading for the sign-in dialogue.
#include "platform/system/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <type_traits>

namespace platform::system {

LineReader::~LineReader() {
    // Covers the whole array, not just the unread part, because read_line leaves the bytes it has
    // consumed in place.
    wipe(buffer_.data(), buffer_.size());
}

template <class Out>
Status LineReader::read_into(Out& out) {
    bool got_any = false;
    for (;;) {
        // Refills only once every held byte has been handed out, since a read overwrites the
        // buffer from its start.
        if (begin_ == end_) {
            ssize_t count = ::read(fd_, buffer_.data(), buffer_.size());
            if (count < 0) {
                if (errno == EINTR)
                    continue;
                return std::unexpected(system_error(errno));
            }
            if (count == 0) {
                // After a final "abc" without a line feed, this call succeeds with "abc"; the next
                // one gets no byte and fails.
                if (!got_any)
                    return fail("EOF");
                return {};
            }
            begin_ = 0;
            end_ = static_cast<std::size_t>(count);
        }
        got_any = true;
        std::string_view pending(buffer_.data() + begin_, end_ - begin_);
        std::size_t line_feed = pending.find('\n');
        // With "ab\ncd" pending, line_feed is 2 and taken is 3, so "cd" stays for the next call.
        std::size_t taken = line_feed == std::string_view::npos ? pending.size() : line_feed + 1;
        out.append(pending.substr(0, taken));
        // A password must not linger in the read-ahead buffer.
        if constexpr (std::is_same_v<Out, Secret>)
            wipe(buffer_.data() + begin_, taken);
        begin_ += taken;
        if (line_feed != std::string_view::npos)
            return {};
    }
}

Result<std::string> LineReader::read_line() {
    std::string line;
    if (auto read = read_into(line); !read)
        return std::unexpected(read.error());
    return line;
}

Result<Secret> LineReader::read_secret_line() {
    Secret line;
    // If a read fails midway, the part already gathered is wiped by the destructor of `line`.
    if (auto read = read_into(line); !read)
        return std::unexpected(read.error());
    return line;
}

}  // namespace platform::system
