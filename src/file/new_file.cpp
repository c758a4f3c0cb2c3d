// Handling of one new entry in the watched folder: token, upload, processing.
#include "file/new_file.h"

#include <chrono>
#include <string>
#include <thread>

#include "auth/token_request.h"
#include "file/upload.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/output.h"

namespace file {

void HandleNewFile(std::string_view filePath) {
    HandleNewFile(filePath, std::chrono::milliseconds(500));
}

void HandleNewFile(std::string_view filePath, std::chrono::milliseconds settle_wait) {
    // Give the writer of the file a moment to finish before it is read.
    std::this_thread::sleep_for(settle_wait);

    if (platform::entry_type(filePath) != platform::EntryType::other)
        return;

    platform::print_line({"New File Detected:", platform::base_name(filePath)});
    auto token = auth::GetAccessToken();
    if (!token) {
        platform::log::line({"Error getting token:", token.error().message});
        return;
    }
    platform::print_line({"🔑 Access Token Obtained"});

    if (auto uploaded = UploadFile(filePath, *token); !uploaded) {
        platform::log::line({"Error uploading file:", uploaded.error().message});
        return;
    }
    platform::print_line({"✅ Upload completed!"});
}

}  // namespace file
