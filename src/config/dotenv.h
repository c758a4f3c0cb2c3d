// The .env file of the watch mode: its syntax, and loading it beneath the process environment.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace config {

/// One assignment of a .env file, its value with every reference already expanded.
struct DotenvEntry {
    std::string name;
    std::string value;

    bool operator==(const DotenvEntry&) const = default;
};

/// The assignments of a .env text in file order; a name assigned twice appears twice, the later
/// one meant to win. A malformed text gives an error naming the line and column, never a value.
platform::Result<std::vector<DotenvEntry>> parse_dotenv(std::string_view text);

/// The largest .env file that is read: far above any real one.
inline constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

/// What loading found when it did not fail.
enum class DotenvFile { loaded, missing };

/// Loads ".env" from the working directory, as load_dotenv_file does.
platform::Result<DotenvFile> load_dotenv();

/// Reads and parses the file at `path` and, only if all of it is well formed, sets every name
/// it defines that the process environment does not hold yet to the file's last value for it.
/// Settings the system refuses are skipped. No file there (a link to nothing included) is
/// `missing`, which sets nothing. Any other file that is not loaded sets nothing and gives an
/// error that says why: "open PATH: <system text>", "read PATH: not a regular file", "read
/// PATH: Is a directory", "read PATH: file larger than 1048576 bytes" (kMaxFileBytes; such a
/// file is not read), or for a malformed one the parser's "line L, column C: what".
platform::Result<DotenvFile> load_dotenv_file(std::string_view path);

}  // namespace config
