// Run creation and closing (being built).
#include "integration/runs.h"

namespace integration {

std::string CreateRun(std::string_view) {
    return {};
}
std::string CloseRun(std::string_view) {
    return {};
}

}  // namespace integration
