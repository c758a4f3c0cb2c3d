// Handling of one new entry in the watched folder: token, upload, processing.
#pragma once

#include <chrono>
#include <string_view>

namespace file {

/// Waits 500 ms, skips a vanished entry or a folder, then gets a token, uploads the file and
/// has it processed, printing and logging each step. Never fails: every outcome is reported.
void HandleNewFile(std::string_view filePath);

/// The same with a settle wait of the caller's choosing instead of 500 ms.
void HandleNewFile(std::string_view filePath, std::chrono::milliseconds settle_wait);

}  // namespace file
