// Handling of one new entry in the watched folder: token, upload, processing.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "config/credentials.h"
#include "platform/system/fd.h"
#include "platform/system/file_writers.h"

namespace file {

/// How the handler waits for a new file to be complete before it reads it.
struct Settling {
    /// After the create event, before anything else.
    std::chrono::milliseconds first_wait{500};
    /// Between two looks at the file's writers or stamp.
    std::chrono::milliseconds poll{50};
    /// Where no lease can be taken: how long size and modification time must stay the same.
    std::chrono::milliseconds steady_for{500};
    /// A file still written after this long is handled as it is.
    std::chrono::milliseconds give_up_after{std::chrono::minutes(10)};
    /// Who still writes the entry of the given name in the given folder.
    std::function<platform::system::Writers(const platform::system::Fd&, std::string_view)>
        writers = [](const platform::system::Fd& folder, std::string_view name) {
            return platform::system::file_writers(folder, name);
        };
};

/// A descriptor of the watched folder for one look at one of its entries, or nothing once the
/// folder's path no longer names the folder that is watched. The entries are reached through it
/// only, so that a folder made under the same name is never read.
using ReachFolder = std::function<std::optional<platform::system::Fd>()>;

/// Waits 500 ms (settling.first_wait) and then while the file is still being written, skips a
/// vanished entry or a folder, then gets a token for the sign-in of `creds`, uploads the file to
/// its target and has it processed, printing and logging each step. `filePath` is the watched
/// folder's path, "/" and the entry's name; the entry is reached through `folder` at every look,
/// and once `folder` gives nothing the handling ends silently (whoever gives the folder reports
/// its end). Never fails: every outcome is reported.
void HandleNewFile(const config::Credentials& creds, const ReachFolder& folder,
                   std::string_view filePath, const Settling& settling = {});

/// Returns once no process holds the file open for writing (through a read lease) or, where no
/// lease can be taken, once its size and modification time have stayed the same for
/// `steady_for`; at the latest after `give_up_after`, and at once when the file cannot be
/// queried or `folder` gives nothing. `first_wait` is not part of it.
void wait_until_written(const ReachFolder& folder, std::string_view filePath,
                        const Settling& settling);

}  // namespace file
