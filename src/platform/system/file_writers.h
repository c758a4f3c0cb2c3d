// Whether a file is still being written: read leases, and size and time stamps where no lease can
// be taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/system/fd.h"

namespace platform::system {

/// What the kernel can tell about the processes that hold a file open for writing.
enum class Writers {
    none,     // nobody has it open for writing (or it is not a regular file: nothing to finish)
    some,     // at least one process has it open for writing
    unknown,  // no lease can be taken: another owner's file without CAP_LEASE, a file system
              // without leases or whose writers elsewhere a lease cannot see, a failed open
};

/// Asks through a read lease (fcntl(2) F_SETLEASE F_RDLCK on a read-only descriptor), which
/// the kernel refuses with EAGAIN while any process has the file open for writing; a granted
/// lease is dropped at once. The file is opened without blocking (links followed).
Writers file_writers(std::string_view path);

/// The same for the entry `name` of the folder open as `folder`.
Writers file_writers(const Fd& folder, std::string_view name);

/// A file's size and modification time (links followed).
struct FileStamp {
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;

    bool operator==(const FileStamp&) const = default;
};

/// The stamp, or nothing when the file cannot be queried (gone, unreachable).
std::optional<FileStamp> file_stamp(std::string_view path);

/// The same for the entry `name` of the folder open as `folder`.
std::optional<FileStamp> file_stamp(const Fd& folder, std::string_view name);

}  // namespace platform::system
