// The process environment: lookups, the names it holds, and a setting that never overwrites.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::system {

/// The variable's value; unset and empty read alike, as empty text.
std::string getenv_text(std::string_view name);

/// The names the process environment holds right now: each entry up to its first "=" (the
/// whole entry when it has none), in the environment's own order.
std::vector<std::string> environment_names();

/// Sets `name` to `value` unless the environment already holds `name`, even as empty text.
/// False when the system refuses the setting: an empty name, or a "=" or NUL byte in the name,
/// or a NUL byte in the value (it could not be stored whole).
bool set_if_unset(std::string_view name, std::string_view value);

}  // namespace platform::system
