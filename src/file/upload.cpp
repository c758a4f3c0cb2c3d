// Result upload (being built).
#include "file/upload.h"

namespace file {

void HandleNewFile(std::string_view) {}
platform::Status UploadFile(std::string_view, std::string_view) {
    return platform::fail("upload not built yet");
}
std::string generateOrchestratorPayload(std::string_view) {
    return {};
}

}  // namespace file
