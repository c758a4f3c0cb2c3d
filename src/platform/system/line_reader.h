// A buffered line reader over a descriptor, shared by the prompts of one dialogue so that bytes
// read ahead for one answer serve the next.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "platform/error.h"
#include "platform/system/secret.h"

namespace platform::system {

/// Reads lines from a descriptor it does not own, through one 4096-byte buffer. The buffer is
/// wiped when the reader is dropped, since it may have held a password.
class LineReader {
  public:
    explicit LineReader(int fd) : fd_(fd) {}
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    /// The next line including its line feed, whatever its length. At the end of the input a
    /// last line without a line feed is returned as it is; when no byte at all is left the
    /// error reads "EOF". A failed read gives the system's text.
    Result<std::string> read_line();

    /// The same, into a secret; the buffer bytes it took are wiped at once.
    Result<Secret> read_secret_line();

  private:
    template <class Out>
    Status read_into(Out& out);

    int fd_;
    std::array<char, 4096> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace platform::system
