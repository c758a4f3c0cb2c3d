// Environment lookups, the list of held names and the setting that never overwrites.
#include "platform/system/environment.h"

#include <unistd.h>

#include <cstdlib>

namespace platform::system {

std::string getenv_text(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value ? std::string(value) : std::string();
}

std::vector<std::string> environment_names() {
    std::vector<std::string> names;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        names.emplace_back(text.substr(0, text.find('=')));
    }
    return names;
}

bool set_if_unset(std::string_view name, std::string_view value) {
    // setenv(3) would cut a value at its first NUL and store something the caller never gave.
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos ||
        value.find('\0') != std::string_view::npos)
        return false;
    return ::setenv(std::string(name).c_str(), std::string(value).c_str(), 0) == 0;
}

}  // namespace platform::system
