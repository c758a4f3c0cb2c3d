// Secrets in memory: a byte buffer that is wiped whenever it is dropped, and a wipe for buffers
// that once held a secret.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::system {

/// Overwrites every byte a string owns (up to its capacity, so bytes left behind by an earlier,
/// longer value go too) and empties it. The compiler may not drop the overwrite.
void wipe(std::string& text);

/// Overwrites `size` bytes at `data`; the compiler may not drop the overwrite.
void wipe(void* data, std::size_t size);

/// Sets the process's core-file limit to zero, hard limit included, so that a crash never
/// writes the password and tokens of its memory to disk.
void forbid_core_dumps();

/// A password or token. Move-only; its bytes are wiped when it is destroyed, cleared or
/// replaced, and whenever it grows into a larger buffer, so no copy of the secret is left behind
/// in freed memory.
class Secret {
  public:
    Secret() = default;
    explicit Secret(std::string_view text);
    ~Secret();
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    /// The secret's bytes; valid until the secret changes.
    std::string_view view() const { return {data_, size_}; }
    /// The first byte, for a C interface; a NUL follows the bytes only if one was appended.
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void push_back(char byte);
    void append(std::string_view bytes);
    /// Drops the last byte, if there is one.
    void pop_back();
    /// Wipes the bytes and frees the buffer.
    void clear();

  private:
    void reserve(std::size_t capacity);

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace platform::system
