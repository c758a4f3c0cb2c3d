// File-system helpers: path names and reading whole files into caller-owned buffers.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fd.h"

namespace platform {

/// The last element of a path: trailing slashes are dropped, "" gives ".", only slashes give "/".
std::string base_name(std::string_view path);

/// Opens a file for reading. The error reads "open PATH: <system text>".
Result<Fd> open_for_reading(std::string_view path);

/// The size the file reports through fstat (0 for pipes and the like).
size_t reported_size(const Fd& file);

/// Appends the file's bytes, read to its end, to `out`. The error reads "read PATH: <system
/// text>"; `out` then holds what was read before it.
Status append_file(const Fd& file, std::string_view path, std::string& out);

}  // namespace platform
