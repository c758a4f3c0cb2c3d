// The process log: timestamped lines on standard error.
#pragma once

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace platform::log {

/// The line as the log writes it: "YYYY/MM/DD HH:MM:SS " in local time, the operands joined
/// by one space, and a line feed.
std::string format_line(std::time_t when, std::initializer_list<std::string_view> operands);

/// Writes one log line to standard error in a single write, so lines of two threads stay whole.
void line(std::initializer_list<std::string_view> operands);

/// Writes one log line, then ends the process at once with status 1.
[[noreturn]] void fatal(std::initializer_list<std::string_view> operands);

}  // namespace platform::log
