// File-system helpers.
#include "platform/system/files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>

#include "platform/output.h"
#include "platform/system/random.h"

namespace platform::system {
namespace {

Status write_whole(int fd, std::string_view path, std::string_view bytes) {
    if (!platform::write_all(fd, bytes))
        return std::unexpected(system_error("write", path, errno));
    return {};
}

}  // namespace

namespace {

PathState path_state_at(int folder, std::string_view path) {
    struct stat status {};
    if (::fstatat(folder, std::string(path).c_str(), &status, 0) == 0)
        return S_ISDIR(status.st_mode) ? PathState::folder : PathState::other;
    return errno == ENOENT ? PathState::missing : PathState::unknown;
}

}  // namespace

PathState path_state(std::string_view path) {
    return path_state_at(AT_FDCWD, path);
}

PathState path_state(const Fd& folder, std::string_view name) {
    return path_state_at(folder.get(), name);
}

std::optional<FolderIdentity::Stamp> FolderIdentity::stamp_of(const Fd& folder) {
    struct statx status {};
    if (::statx(folder.get(), "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_BTIME, &status) !=
            0 ||
        !S_ISDIR(status.stx_mode))
        return std::nullopt;
    Stamp stamp;
    stamp.device = makedev(status.stx_dev_major, status.stx_dev_minor);
    stamp.inode = status.stx_ino;
    // Where the file system keeps no birth time, device and inode alone tell the folders apart.
    stamp.born_known = (status.stx_mask & STATX_BTIME) != 0;
    if (stamp.born_known) {
        stamp.born_s = status.stx_btime.tv_sec;
        stamp.born_ns = status.stx_btime.tv_nsec;
    }
    return stamp;
}

Result<FolderIdentity> FolderIdentity::of(std::string_view path) {
    std::string name(path);
    Fd folder(::open(name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return std::unexpected(system_error(errno));
    auto stamp = stamp_of(folder);
    if (!stamp)
        return std::unexpected(system_error(errno));
    return FolderIdentity(std::move(name), *stamp);
}

std::optional<Fd> FolderIdentity::reach() const {
    Fd folder(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return std::nullopt;
    auto now = stamp_of(folder);
    if (!now || now->device != stamp_.device || now->inode != stamp_.inode ||
        now->born_known != stamp_.born_known || now->born_s != stamp_.born_s ||
        now->born_ns != stamp_.born_ns)
        return std::nullopt;
    return folder;
}

Status write_file(std::string_view path, std::string_view bytes, unsigned new_file_mode) {
    std::string name(path);
    // O_TRUNC on an existing file keeps its permission bits; the mode only applies to a new one.
    Fd file(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                   static_cast<mode_t>(new_file_mode)));
    if (!file)
        return std::unexpected(system_error("open", path, errno));
    return write_whole(file.get(), path, bytes);
}

namespace {

// The folder part of a path, with its final slash ("" for a bare name).
std::string folder_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file that `path` names once every symbolic link on its last element is followed, worked
// out link by link so that a dangling link still names the file it would create.
Result<std::string> link_target(std::string_view path) {
    std::string current(path);
    for (int links = 0; links < 40; ++links) {
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            return current;
        char target[PATH_MAX];
        ssize_t length = ::readlink(current.c_str(), target, sizeof target);
        if (length < 0)
            return std::unexpected(system_error("readlink", current, errno));
        std::string next(target, static_cast<std::size_t>(length));
        if (next.starts_with('/')) {
            current = std::move(next);
        } else {
            current = folder_of(current);
            current += next;
        }
    }
    return std::unexpected(system_error("open", path, ELOOP));
}

// A new file beside `target`, named after it with a random ending, created with `mode` (less the
// umask). Gives the file and its name, or the system's error number.
std::expected<std::pair<Fd, std::string>, int> create_beside(const std::string& target,
                                                             mode_t mode) {
    for (int attempt = 0;; ++attempt) {
        std::array<unsigned char, sizeof(unsigned)> raw{};
        unsigned random = 0;
        if (fill_random(raw))
            std::memcpy(&random, raw.data(), raw.size());
        else
            random =
                static_cast<unsigned>(::getpid()) * 2654435761U + static_cast<unsigned>(attempt);
        std::string name = folder_of(target) + "." + base_name(target) + ".tmp-" +
                           std::to_string(random % 1000000);
        Fd file(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (file)
            return std::pair{std::move(file), std::move(name)};
        if (errno != EEXIST || attempt == 100)
            return std::unexpected(errno);
    }
}

}  // namespace

Status replace_file(std::string_view path, std::string_view bytes, unsigned new_file_mode) {
    auto target = link_target(path);
    if (!target)
        return std::unexpected(std::move(target.error()));
    struct stat old {};
    bool exists = ::stat(target->c_str(), &old) == 0;
    // A FIFO, a device or a folder was put there on purpose; a rename would destroy it.
    if (exists && !S_ISREG(old.st_mode))
        return fail("write " + std::string(path) + ": not a regular file");

    // An existing file's bits are set once the new one exists: the umask must not narrow them.
    auto created = create_beside(*target, exists ? 0600 : static_cast<mode_t>(new_file_mode));
    if (!created) {
        // A folder without write permission may still hold a writable file: the old way then.
        if (created.error() == EACCES || created.error() == EPERM)
            return write_file(*target, bytes, new_file_mode);
        return std::unexpected(system_error("open", *target, created.error()));
    }
    auto& [file, temporary] = *created;
    Status written = write_whole(file.get(), temporary, bytes);
    if (written && exists) {
        // Ownership follows where the system allows it; only the owner's bits are promised.
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
            const int chowned = ::fchown(file.get(), old.st_uid, old.st_gid);
            (void)chowned;  // ignored on purpose: a refused change leaves the saver the owner
        }
        if (::fchmod(file.get(), old.st_mode & 07777) != 0)
            written = std::unexpected(system_error("chmod", temporary, errno));
    }
    // On disk before the rename, so that a crash leaves the old text or the new, never an
    // empty file.
    if (written && ::fsync(file.get()) != 0)
        written = std::unexpected(system_error("fsync", temporary, errno));
    if (written && ::close(file.release()) != 0)
        written = std::unexpected(system_error("close", temporary, errno));
    if (written && ::rename(temporary.c_str(), target->c_str()) != 0)
        written = std::unexpected(system_error("rename", temporary, errno));
    if (!written)
        ::unlink(temporary.c_str());
    return written;
}

Status make_directories(std::string_view path, unsigned mode) {
    // Each prefix ending before a slash, then the whole path: "a/b/c" makes a, a/b and a/b/c.
    for (std::size_t end = 0; end != std::string_view::npos;) {
        end = path.find('/', end + 1);
        std::string element(path.substr(0, end));
        if (element.empty() || element.back() == '/')
            continue;  // the root, or a doubled slash
        if (::mkdir(element.c_str(), static_cast<mode_t>(mode)) == 0)
            continue;
        int error_number = errno;
        struct stat status {};
        if (error_number == EEXIST && ::stat(element.c_str(), &status) == 0 &&
            S_ISDIR(status.st_mode)) {
            continue;
        }
        return std::unexpected(
            system_error("mkdir", element, error_number == EEXIST ? ENOTDIR : error_number));
    }
    return {};
}

std::string base_name(std::string_view path) {
    if (path.empty())
        return ".";
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    if (path == "/")
        return "/";
    size_t slash = path.rfind('/');
    if (slash != std::string_view::npos)
        path.remove_prefix(slash + 1);
    return std::string(path);
}

Status append_file(const Fd& file, std::string_view path, std::string& out, std::size_t max_size) {
    // Read in pieces, never more than one byte past the limit, so that a huge or endless file
    // costs no more memory than an acceptable one.
    constexpr std::size_t kPiece = std::size_t{64} * 1024;
    const std::size_t start = out.size();
    for (;;) {
        const std::size_t taken = out.size() - start;
        if (taken > max_size) {
            return fail("read " + std::string(path) + ": file larger than " +
                        std::to_string(max_size) + " bytes");
        }
        auto count = append_some(file, path, out, std::min(kPiece, max_size + 1 - taken));
        if (!count)
            return std::unexpected(std::move(count.error()));
        if (*count == 0)
            return {};
    }
}

Result<std::size_t> append_some(const Fd& file, std::string_view path, std::string& out,
                                std::size_t limit) {
    std::size_t start = out.size();
    for (;;) {
        ssize_t n = 0;
        int read_errno = 0;
        out.resize_and_overwrite(start + limit, [&](char* data, std::size_t) {
            n = ::read(file.get(), data + start, limit);
            read_errno = errno;
            return start + (n > 0 ? static_cast<std::size_t>(n) : 0);
        });
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (read_errno != EINTR)
            return std::unexpected(system_error("read", path, read_errno));
    }
}

namespace {

Result<RegularFile> open_regular_file_at(int folder, std::string_view entry,
                                         std::string_view path) {
    std::string name(path);
    int fd = ::openat(folder, std::string(entry).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::unexpected(system_error("open", path, errno));
    RegularFile file{Fd(fd), 0};
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return std::unexpected(system_error("read", path, errno));
    if (S_ISDIR(status.st_mode))
        return std::unexpected(system_error("read", path, EISDIR));
    // A FIFO, a device or a socket has no size to plan the body with, and may never end.
    if (!S_ISREG(status.st_mode))
        return fail("read " + name + ": not a regular file");
    file.size = static_cast<std::size_t>(status.st_size);
    return file;
}

}  // namespace

Result<RegularFile> open_regular_file(std::string_view path) {
    return open_regular_file_at(AT_FDCWD, path, path);
}

Result<RegularFile> open_regular_file(const Fd& folder, std::string_view name,
                                      std::string_view path) {
    return open_regular_file_at(folder.get(), name, path);
}

Status read_exactly(const Fd& file, std::string_view path, std::size_t size, Buffer& out) {
    auto changed = [path] {
        return fail("read " + std::string(path) + ": file changed while being read");
    };
    if (out.spare().size() < size)
        return fail("read " + std::string(path) + ": no room for " + std::to_string(size) +
                    " bytes");
    std::size_t remaining = size;
    while (remaining > 0) {
        std::span<char> room = out.spare().first(remaining);
        ssize_t n = ::read(file.get(), room.data(), room.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(system_error("read", path, errno));
        }
        if (n == 0)
            return changed();  // cut short since it was opened
        out.commit(static_cast<std::size_t>(n));
        remaining -= static_cast<std::size_t>(n);
    }
    // One byte more tells the end of the file from a file that grew since it was opened.
    for (;;) {
        char probe = 0;
        ssize_t n = ::read(file.get(), &probe, 1);
        if (n == 0)
            return {};
        if (n > 0)
            return changed();
        if (errno != EINTR)
            return std::unexpected(system_error("read", path, errno));
    }
}

}  // namespace platform::system
