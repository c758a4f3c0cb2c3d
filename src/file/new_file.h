// Handling of one new entry in the watched folder: token, upload, processing.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "config/credentials.h"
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
    /// Who still writes the file.
    std::function<platform::system::Writers(std::string_view)> writers =
        platform::system::file_writers;
};

/// Waits 500 ms and then while the file is still being written, skips a vanished entry or a
/// folder, then gets a token, uploads the file and has it processed, printing and logging each
/// step. Never fails: every outcome is reported.
void HandleNewFile(std::string_view filePath);

/// The same for the sign-in and target of `creds`, with waits of the caller's choosing.
void HandleNewFile(const config::Credentials& creds, std::string_view filePath,
                   const Settling& settling);

/// Returns once no process holds the file open for writing (through a read lease) or, where no
/// lease can be taken, once its size and modification time have stayed the same for
/// `steady_for`; at the latest after `give_up_after`, and at once when the file cannot be
/// queried. `first_wait` is not part of it.
void wait_until_written(std::string_view filePath, const Settling& settling);

}  // namespace file
