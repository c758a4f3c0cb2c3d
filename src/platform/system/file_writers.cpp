// Whether a file is still being written, asked of the kernel through a read lease.
#include "platform/system/file_writers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <string>

#include "platform/system/fd.h"

namespace platform::system {
namespace {

// File systems whose writers may sit on other machines: a lease sees local opens only, and
// some of them (CIFS without a read oplock) refuse every lease with EAGAIN, which would read as
// a writer that never ends. Values from statfs(2).
constexpr std::array<long, 9> kRemoteFileSystems = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x65735546,  // FUSE (sshfs and the like)
    0x00C36400,  // Ceph
    0x01021997,  // 9p
    0x5346414F,  // AFS
    0x73757245,  // Coda
};

bool on_remote_file_system(int fd) {
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0)
        return false;
    return std::ranges::find(kRemoteFileSystems, static_cast<long>(info.f_type)) !=
           kRemoteFileSystems.end();
}

Writers file_writers_at(int folder, std::string_view path) {
    std::string name(path);
    // Non-blocking, so that a FIFO without a writer cannot hold the caller.
    Fd file(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file)
        return Writers::unknown;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        return Writers::unknown;
    if (!S_ISREG(status.st_mode))
        return Writers::none;
    if (on_remote_file_system(file.get()))
        return Writers::unknown;
    // Should a writer open the file while the lease is held, the kernel tells the holder with a
    // signal, SIGIO unless F_SETSIG names another (fcntl(2), "Leases"); SIGIO's default action
    // ends the process. SIGURG, ignored by default, makes that short window harmless.
    if (::fcntl(file.get(), F_SETSIG, SIGURG) != 0)
        return Writers::unknown;
    if (::fcntl(file.get(), F_SETLEASE, F_RDLCK) != 0)
        return errno == EAGAIN ? Writers::some : Writers::unknown;
    ::fcntl(file.get(), F_SETLEASE, F_UNLCK);
    return Writers::none;
}

std::optional<FileStamp> file_stamp_at(int folder, std::string_view path) {
    struct stat status {};
    if (::fstatat(folder, std::string(path).c_str(), &status, 0) != 0)
        return std::nullopt;
    return FileStamp{
        static_cast<std::int64_t>(status.st_size),
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

}  // namespace

Writers file_writers(std::string_view path) {
    return file_writers_at(AT_FDCWD, path);
}

Writers file_writers(const Fd& folder, std::string_view name) {
    return file_writers_at(folder.get(), name);
}

std::optional<FileStamp> file_stamp(std::string_view path) {
    return file_stamp_at(AT_FDCWD, path);
}

std::optional<FileStamp> file_stamp(const Fd& folder, std::string_view name) {
    return file_stamp_at(folder.get(), name);
}

}  // namespace platform::system
