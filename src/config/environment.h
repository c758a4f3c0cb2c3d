// The environment variables the agent reads, looked up afresh at every use.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/system/environment.h"

namespace config {

/// The identity server's token endpoint, KEYCLOAK_TOKEN_URL.
inline std::string keycloak_token_url() {
    return platform::system::getenv_text("KEYCLOAK_TOKEN_URL");
}
/// The base address of the file endpoints, API_BASE_URL.
inline std::string api_base_url() {
    return platform::system::getenv_text("API_BASE_URL");
}
/// The base address of the run endpoints, QUILLMOOR_API_URL.
inline std::string quillmoor_api_url() {
    return platform::system::getenv_text("QUILLMOOR_API_URL");
}

/// `error`, a failed exchange with an address that begins with `value`, the value of the
/// environment variable `variable`. An empty value leaves the address without a scheme, and the
/// client's text of that cannot say which setting to fix: the cause then ends in
/// " (VARIABLE is empty)". An unset variable reads as empty and is named the same way.
inline platform::Error name_empty_variable(platform::Error error, std::string_view variable,
                                           std::string_view value) {
    if (value.empty()) {
        error.message += " (";
        error.message += variable;
        error.message += " is empty)";
    }
    return error;
}

/// The folder the watch mode watches: WATCHED_FOLDER, or "./upload_files" when that is empty.
inline std::string watched_folder() {
    std::string folder = platform::system::getenv_text("WATCHED_FOLDER");
    return folder.empty() ? std::string("./upload_files") : folder;
}

}  // namespace config
