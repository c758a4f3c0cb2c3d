// The line reader behind the sign-in prompts, over a pipe.
#include "platform/system/line_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/system/fd.h"

namespace {

// A reader over a pipe that already holds `input` and is closed at its far end.
struct PipedInput {
    explicit PipedInput(const std::string& input) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        read_end = platform::system::Fd(fds[0]);
        platform::system::Fd write_end(fds[1]);
        // The descriptor moves into the thread's function and is closed when that ends, which
        // gives the reader its end of file. Writing from a thread keeps the constructor from
        // blocking on input larger than the pipe holds.
        writer = std::thread([input, fd = std::move(write_end)] {
            std::string_view rest = input;
            while (!rest.empty()) {
                // A write may take only part of the bytes, so the loop goes on with the rest.
                ssize_t n = ::write(fd.get(), rest.data(), rest.size());
                if (n <= 0)
                    break;
                rest.remove_prefix(static_cast<size_t>(n));
            }
        });
    }
    // Joined before the members are destroyed, so the read end stays open while the thread writes.
    // Destroying an unjoined thread would end the process.
    ~PipedInput() { writer.join(); }

    platform::system::Fd read_end;
    std::thread writer;
};

// Collects lines until the first error and hands back its text, so the caller can tell a normal
// end from a failed read.
std::vector<std::string> all_lines(platform::system::LineReader& reader, std::string& end) {
    std::vector<std::string> lines;
    for (;;) {
        auto line = reader.read_line();
        if (!line) {
            end = line.error().message;
            return lines;
        }
        lines.push_back(*line);
    }
}

TEST(LineReader, SplitsAfterEachLineFeedAndKeepsALastPartialLine) {
    const std::string long_line(10000, 'x');
    struct Row {
        std::string input;
        std::vector<std::string> lines;
    };
    // Lines keep their line feed, carriage return and spaces. "a\r\n\nb" gives three lines, the
    // last without a line feed.
    const Row rows[] = {
        {"", {}},
        {"a\n", {"a\n"}},
        {"a\r\n\nb", {"a\r\n", "\n", "b"}},
        {" y \n", {" y \n"}},
        {long_line + "\nz\n", {long_line + "\n", "z\n"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input.substr(0, 20));
        PipedInput input(row.input);
        platform::system::LineReader reader(input.read_end.get());
        std::string end;
        EXPECT_EQ(all_lines(reader, end), row.lines);
        EXPECT_EQ(end, "EOF");
    }
}

TEST(LineReader, SecretLinesShareTheBufferWithPlainOnes) {
    PipedInput input("alice\nsecret\nacme\n");
    platform::system::LineReader reader(input.read_end.get());
    // This read may already take in all three lines, so the secret read must continue from the
    // same buffer.
    EXPECT_EQ(reader.read_line().value(), "alice\n");
    EXPECT_EQ(reader.read_secret_line().value().view(), "secret\n");
    EXPECT_EQ(reader.read_line().value(), "acme\n");
    EXPECT_EQ(reader.read_secret_line().error().message, "EOF");
}

TEST(LineReader, ReadErrorGivesTheSystemText) {
    // No open descriptor is ever -1, so the first read fails with EBADF.
    platform::system::LineReader reader(-1);
    EXPECT_EQ(reader.read_line().error().message, platform::system_text(EBADF));
}

}  // namespace
