// Printing to standard output and standard error, unbuffered, one write per line.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

/// The operands joined by one space, with a line feed appended.
std::string join_line(std::initializer_list<std::string_view> operands);

/// Writes the operands joined by one space and a line feed to standard output, in one piece.
void print_line(std::initializer_list<std::string_view> operands);

/// Writes text to standard output exactly as given (prompts, preformatted messages).
void print_text(std::string_view text);

/// The first write to standard output that failed, as "write /dev/stdout: <system text>", or
/// nothing when every write so far went through.
std::optional<Error> stdout_failure();

/// Writes text to standard error exactly as given.
void print_error_text(std::string_view text);

/// Writes every byte to the descriptor, retrying short writes and interrupted calls.
/// Returns false when the descriptor refuses the bytes; errno then tells why.
bool write_all(int fd, std::string_view bytes);

}  // namespace platform
