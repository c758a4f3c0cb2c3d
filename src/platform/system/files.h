// File-system helpers: path names and reading whole files into caller-owned buffers.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/system/buffer.h"
#include "platform/system/fd.h"

namespace platform::system {

/// What a status query of a path (links followed) says about it.
enum class PathState { folder, other, missing, unknown };

/// `folder` or `other` (anything else that exists) when the query succeeds; `missing` only when
/// the path does not exist; `unknown` for any other failed query (a part of the path that is
/// not a folder, a missing permission).
PathState path_state(std::string_view path);

/// The same for the entry `name` of the folder open as `folder`.
PathState path_state(const Fd& folder, std::string_view name);

/// A folder told apart from any other by its device, inode and birth time, so that a folder made
/// later under the same name (its inode may be one the old folder freed) is never taken for it.
class FolderIdentity {
  public:
    /// The folder that `path` names now (links followed). The error is the system's text alone.
    static Result<FolderIdentity> of(std::string_view path);

    /// A descriptor of the folder (O_PATH: it reads nothing) reached through the path given to
    /// `of`, when the path still names this folder; nothing once the folder was removed, moved
    /// away or replaced, or the path cannot be looked at. The kernel reports no removal of a
    /// folder while a descriptor of it is open, so it is meant to be held for one look only.
    std::optional<Fd> reach() const;

  private:
    struct Stamp {
        dev_t device = 0;
        ino_t inode = 0;
        bool born_known = false;
        long long born_s = 0;
        unsigned born_ns = 0;
    };
    static std::optional<Stamp> stamp_of(const Fd& folder);
    FolderIdentity(std::string path, Stamp stamp) : path_(std::move(path)), stamp_(stamp) {}

    std::string path_;
    Stamp stamp_;
};

/// Replaces the file's content with `bytes`. A new file gets `new_file_mode` less the umask; an
/// existing file keeps its permission bits. The error reads "open PATH: <system text>" or "write
/// PATH: <system text>".
Status write_file(std::string_view path, std::string_view bytes, unsigned new_file_mode);

/// Replaces the file's content with `bytes` so that the file never holds anything but its old
/// or its new text: the text goes into a new file beside it (in the folder of the file that a
/// symbolic link names; the link stays), which is then renamed over it. The new text keeps the
/// old file's permission bits; a new file gets `new_file_mode` less the umask. Where no file can
/// be created in that folder for lack of permission, the file is written in place as
/// write_file does. A failure leaves the old file as it was and no new file behind. Anything but
/// a regular file in its place is left alone: "write PATH: not a regular file".
Status replace_file(std::string_view path, std::string_view bytes, unsigned new_file_mode);

/// Creates the folder with any missing parents, each with `mode` less the umask. A folder that
/// is already there is fine. The error reads "mkdir PATH: <system text>" for the element that
/// could not be made.
Status make_directories(std::string_view path, unsigned mode);

/// The last element of a path: trailing slashes are dropped, "" gives ".", only slashes give "/".
std::string base_name(std::string_view path);

/// Appends the file's bytes, read to its end, to `out`, when there are at most `max_size` of
/// them; of a longer file no more than `max_size` + 1 bytes are read, and the error reads
/// "read PATH: file larger than MAX bytes". A failed read gives "read PATH: <system text>". On
/// error `out` holds what was read before it.
Status append_file(const Fd& file, std::string_view path, std::string& out, std::size_t max_size);

/// Appends at most `limit` bytes of the file's next bytes to `out` in one read and gives their
/// count, 0 at the end of the file. The error reads "read PATH: <system text>".
Result<std::size_t> append_some(const Fd& file, std::string_view path, std::string& out,
                                std::size_t limit);

/// A regular file open for reading, and its size when it was opened.
struct RegularFile {
    Fd fd;
    std::size_t size = 0;
};

/// Opens a regular file (links followed) for reading without blocking, so that a FIFO without a
/// writer cannot hold the caller. Errors: "open PATH: <system text>"; for a folder "read PATH:
/// Is a directory"; for anything else that is not a regular file (a FIFO, a device, a socket)
/// "read PATH: not a regular file".
Result<RegularFile> open_regular_file(std::string_view path);

/// The same for the entry `name` of the folder open as `folder`; the errors name `path`, the
/// entry as the user knows it.
Result<RegularFile> open_regular_file(const Fd& folder, std::string_view name,
                                      std::string_view path);

/// Reads exactly `size` bytes, in as few reads as the kernel allows, into `out`'s spare room
/// (which must have room for them) and makes sure that nothing follows them. When fewer bytes come
/// or more remain, the error is "read PATH: file changed while being read"; a failed read gives
/// "read PATH: <system text>". On error `out` holds what was read before it.
Status read_exactly(const Fd& file, std::string_view path, std::size_t size, Buffer& out);

}  // namespace platform::system
