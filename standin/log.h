// The stand-in's request log: whole lines on standard output, flushed at once.
#pragma once

#include <string>
#include <string_view>

namespace standin {

/// Writes `text` and a line feed to standard output in one piece and flushes, so lines of
/// concurrent requests never mix and a reader sees each line as soon as it is written.
void print_line(std::string_view text);

/// `text` made safe for one log field: bytes up to the space, DEL and '%' are written as
/// "%XX", so a name from a client can neither break the line nor split the field.
std::string log_field(std::string_view text);

/// `text` as the rest of a log line, its blanks kept: control bytes, DEL and `%` as `%XX`, so
/// that it stays on its line.
std::string log_text(std::string_view text);

}  // namespace standin
