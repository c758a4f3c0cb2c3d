// File-system helpers.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

Error system_error(std::string_view call, std::string_view path, int error_number) {
    std::string message(call);
    message += ' ';
    message += path;
    message += ": ";
    message += std::strerror(error_number);
    return make_error(std::move(message));
}

}  // namespace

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

Result<Fd> open_for_reading(std::string_view path) {
    std::string name(path);
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(system_error("open", path, errno));
    return Fd(fd);
}

size_t reported_size(const Fd& file) {
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return 0;
    return static_cast<size_t>(status.st_size);
}

Status append_file(const Fd& file, std::string_view path, std::string& out) {
    // Reads straight into the buffer's spare capacity, so the file's bytes are written once and
    // never copied; the caller reserves the reported size up front. Once the buffer is full, a
    // small probe read tells the end of the file from a file that grew, without a reallocation.
    for (;;) {
        ssize_t n = 0;
        int read_errno = 0;
        size_t start = out.size();
        if (out.capacity() > start) {
            out.resize_and_overwrite(out.capacity(), [&](char* data, size_t size) {
                n = ::read(file.get(), data + start, size - start);
                read_errno = errno;
                return start + (n > 0 ? static_cast<size_t>(n) : 0);
            });
        } else {
            char probe[16 * 1024];
            n = ::read(file.get(), probe, sizeof probe);
            read_errno = errno;
            if (n > 0)
                out.append(probe, static_cast<size_t>(n));
        }
        if (n == 0)
            return {};
        if (n < 0) {
            if (read_errno == EINTR)
                continue;
            return std::unexpected(system_error("read", path, read_errno));
        }
    }
}

}  // namespace platform
