// Byte buffers on anonymous mappings of their own.
#include "platform/system/buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace platform::system {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t round_up(std::size_t value, std::size_t unit) {
    return (value + unit - 1) / unit * unit;
}

[[noreturn]] void overflow() {
    // A body sized wrongly would otherwise be sent cut short or written past its end.
    static constexpr char kMessage[] = "internal error: request body larger than planned\n";
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    std::abort();
}

}  // namespace

Buffer::~Buffer() {
    if (data_ != nullptr)
        ::munmap(data_, mapped_);
}

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        Buffer dropped(std::move(*this));
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

Result<Buffer> Buffer::with_capacity(std::size_t capacity) {
    Buffer buffer;
    if (capacity == 0)
        return buffer;
    auto refused = [capacity](int error_number) {
        return std::unexpected(
            wrap_error("cannot hold " + std::to_string(capacity) + " bytes in memory: ",
                       system_error(error_number)));
    };
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (capacity > SIZE_MAX - 2 * kHugePage)
        return refused(ENOMEM);
    const std::size_t length = round_up(capacity, page);

    if (length < kHugePage) {
        void* mapped =
            ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            return refused(errno);
        buffer.data_ = static_cast<char*>(mapped);
    } else {
        // Huge pages need 2 MiB alignment, which mmap does not promise: map a huge page more
        // than needed and give back what lies before the aligned start and after the end.
        const std::size_t reserved = length + kHugePage;
        void* mapped =
            ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            return refused(errno);
        const auto start = reinterpret_cast<std::uintptr_t>(mapped);
        const std::size_t before = round_up(start, kHugePage) - start;
        char* const aligned = static_cast<char*>(mapped) + before;
        if (before > 0)
            ::munmap(mapped, before);
        const std::size_t after = reserved - before - length;
        if (after > 0)
            ::munmap(aligned + length, after);
        buffer.data_ = aligned;
        // Refused where transparent huge pages are off or unknown; small pages then serve.
        ::madvise(buffer.data_, length, MADV_HUGEPAGE);
    }
    buffer.capacity_ = capacity;
    buffer.mapped_ = length;
    return buffer;
}

Buffer Buffer::copy_of(std::string_view bytes) {
    auto buffer = with_capacity(bytes.size());
    if (!buffer) {
        static constexpr char kMessage[] = "out of memory\n";
        [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
        std::abort();
    }
    buffer->append(bytes);
    return std::move(*buffer);
}

void Buffer::commit(std::size_t count) {
    if (count > capacity_ - size_)
        overflow();
    size_ += count;
}

void Buffer::append(std::string_view bytes) {
    if (bytes.size() > capacity_ - size_)
        overflow();
    if (!bytes.empty())
        std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
}

}  // namespace platform::system
