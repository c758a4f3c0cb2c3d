// The environment variables the agent reads, looked up afresh at every use.
#pragma once

#include <string>
#include <string_view>

namespace config {

/// The variable's value; unset and empty read alike, as empty text.
std::string getenv_text(std::string_view name);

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

}  // namespace config
