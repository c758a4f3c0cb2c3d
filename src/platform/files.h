// File-system helpers: path names and reading whole files into caller-owned buffers.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fd.h"

namespace platform {

/// What a status query of a path (links followed) says about it.
enum class PathState { exists, missing, unknown };

/// `missing` only when the path does not exist; `unknown` for any other failed query (a part of
/// the path that is not a folder, a missing permission).
PathState path_state(std::string_view path);

/// Creates the folder with any missing parents, each with `mode` less the umask. A folder that
/// is already there is fine. The error reads "mkdir PATH: <system text>" for the element that
/// could not be made.
Status make_directories(std::string_view path, unsigned mode);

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
