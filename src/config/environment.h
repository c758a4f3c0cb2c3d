// The environment variables the agent reads, looked up afresh at every use, and the setting
// that completes them from a .env file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace config {

/// The variable's value; unset and empty read alike, as empty text.
std::string getenv_text(std::string_view name);

/// The names the process environment holds right now: each entry up to its first "=" (the
/// whole entry when it has none), in the environment's own order.
std::vector<std::string> environment_names();

/// Sets `name` to `value` unless the environment already holds `name`, even as empty text.
/// False when the system refuses the setting: an empty name, or a "=" or NUL byte in the name,
/// or a NUL byte in the value (it could not be stored whole).
bool set_if_unset(std::string_view name, std::string_view value);

/// The identity server's token endpoint, KEYCLOAK_TOKEN_URL.
inline std::string keycloak_token_url() {
    return getenv_text("KEYCLOAK_TOKEN_URL");
}
/// The base address of the file endpoints, API_BASE_URL.
inline std::string api_base_url() {
    return getenv_text("API_BASE_URL");
}
/// The base address of the run endpoints, QUILLMOOR_API_URL.
inline std::string quillmoor_api_url() {
    return getenv_text("QUILLMOOR_API_URL");
}

/// The folder the watch mode watches: WATCHED_FOLDER, or "./upload_files" when that is empty.
inline std::string watched_folder() {
    std::string folder = getenv_text("WATCHED_FOLDER");
    return folder.empty() ? std::string("./upload_files") : folder;
}

}  // namespace config
