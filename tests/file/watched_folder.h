// The folder of a test's file reached as the watch mode reaches its watched folder.
#pragma once

#include <filesystem>

#include "file/new_file.h"
#include "platform/system/files.h"

namespace testsupport {

/// Reaches the folder that holds `file` now, as long as it is that same folder.
inline file::ReachFolder folder_of(const std::filesystem::path& file) {
    auto identity = platform::system::FolderIdentity::of(file.parent_path().string());
    return [identity = std::move(identity)]() -> std::optional<platform::system::Fd> {
        if (!identity)
            return std::nullopt;
        return identity->reach();
    };
}

}  // namespace testsupport
