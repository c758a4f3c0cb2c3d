// A byte buffer that owns its memory: request bodies, sized once and filled in place.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.h"

namespace platform::system {

/// Bytes on an anonymous mapping of their own, with a capacity fixed when the buffer is made: a
/// body is sized up front and never grows, so its bytes are written once and never moved. Large
/// buffers are 2 MiB aligned and faulted in by up to four threads of their own while the owner
/// fills them, so that its writes mostly find memory already mapped. They are asked to be backed by
/// transparent huge pages (a few faults of 2 MiB rather than thousands of 4 KiB ones) where that
/// cannot stall: where the kernel's defrag setting lets an advised fault compact memory, only when
/// enough huge pages lie free already. Move-only; the memory goes back to the kernel when the
/// buffer is dropped, so nothing it held lingers in the process.
class Buffer {
  public:
    Buffer() = default;
    ~Buffer();
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    /// An empty buffer with room for exactly `capacity` bytes. The error, when the memory
    /// cannot be had, reads "cannot hold N bytes in memory: <system text>".
    static Result<Buffer> with_capacity(std::size_t capacity);

    /// A buffer holding a copy of `bytes`, for small bodies (forms, JSON). A buffer that cannot
    /// be had ends the process, as running out of memory for any small string does.
    static Buffer copy_of(std::string_view bytes);

    /// Never null, also when the buffer has no memory (curl reads a null body as "none").
    const char* data() const { return data_ != nullptr ? data_ : ""; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {data(), size_}; }

    /// The room after the bytes written so far, to be filled in place and then `commit`ted.
    std::span<char> spare() { return {data_ + size_, capacity_ - size_}; }
    /// Counts `count` bytes written into `spare()` as part of the buffer.
    void commit(std::size_t count);
    /// Copies `bytes` to the end. They must fit: the capacity was planned for them, and a
    /// buffer that would have to grow is a fault of the caller, which ends the process.
    void append(std::string_view bytes);

  private:
    /// Starts threads that fault a large buffer in while its owner writes to it.
    void start_fillers();

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t mapped_ = 0;  // the mapping's length, a whole number of pages
    // Threads faulting the mapping in while the owner writes to it; stopped and joined before
    // the mapping goes.
    std::vector<std::jthread> fillers_;
};

}  // namespace platform::system
