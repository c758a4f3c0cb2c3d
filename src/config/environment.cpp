// Environment lookups.
#include "config/environment.h"

#include <cstdlib>

namespace config {

// Looks up a null-terminated copy of the name; unset and empty variables both give empty text.
std::string getenv_text(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value ? std::string(value) : std::string();
}

}  // namespace config
