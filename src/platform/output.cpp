// Unbuffered output: each line reaches its descriptor in one write, so nothing is lost when
// the process ends abruptly and lines of two threads never interleave.
#include "platform/output.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {

namespace {

// Holds the errno of the first failed write to standard output, 0 until then; it is not cleared
// afterwards, so stdout_failure() keeps reporting that failure.
std::atomic<int> g_stdout_errno{0};

void write_stdout(std::string_view bytes) {
    if (!write_all(STDOUT_FILENO, bytes)) {
        int expected = 0;
        // The exchange succeeds only while the value is still 0, so a later failure, or one from
        // another thread, cannot replace the first. EIO stands in for an errno of 0, which would
        // read as no failure.
        g_stdout_errno.compare_exchange_strong(expected, errno != 0 ? errno : EIO);
    }
}

}  // namespace

std::string join_line(std::initializer_list<std::string_view> operands) {
    std::string line;
    bool first = true;
    for (std::string_view operand : operands) {
        // {"a", "", "b"} gives "a", two spaces and "b": an empty operand keeps its separator.
        if (!first)
            line += ' ';
        line += operand;
        first = false;
    }
    line += '\n';
    return line;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // After a short write of 4 bytes out of 10, the next round offers the remaining 6.
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

void print_line(std::initializer_list<std::string_view> operands) {
    write_stdout(join_line(operands));
}

void print_text(std::string_view text) {
    write_stdout(text);
}

std::optional<Error> stdout_failure() {
    int error_number = g_stdout_errno.load();
    if (error_number == 0)
        return std::nullopt;
    return system_error("write", "/dev/stdout", error_number);
}

void print_error_text(std::string_view text) {
    write_all(STDERR_FILENO, text);
}

}  // namespace platform
