// Wiping secret buffers. explicit_bzero is used because the compiler may remove an ordinary fill
// of memory that is about to be freed.
#include "platform/system/secret.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace platform::system {

void wipe(void* data, std::size_t size) {
    if (data != nullptr && size != 0)
        ::explicit_bzero(data, size);
}

void forbid_core_dumps() {
    // Lowering a limit cannot fail for lack of privilege; there is nothing to report.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

void wipe(std::string& text) {
    wipe(text.data(), text.capacity());
    text.clear();
}

Secret::Secret(std::string_view text) {
    append(text);
}

Secret::~Secret() {
    clear();
}

Secret::Secret(Secret&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        clear();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void Secret::reserve(std::size_t capacity) {
    if (capacity <= capacity_)
        return;
    // Grown by hand rather than by a standard container, whose reallocation would free the old
    // buffer with the secret still in it.
    char* grown = new char[capacity];
    if (size_ != 0)
        std::memcpy(grown, data_, size_);
    wipe(data_, capacity_);
    delete[] data_;
    data_ = grown;
    capacity_ = capacity;
}

void Secret::push_back(char byte) {
    append(std::string_view(&byte, 1));
}

void Secret::append(std::string_view bytes) {
    if (bytes.empty())
        return;
    if (size_ + bytes.size() > capacity_)
        reserve(std::max<std::size_t>({size_ + bytes.size(), capacity_ * 2, 32}));
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
}

void Secret::pop_back() {
    if (size_ == 0)
        return;
    --size_;
    wipe(data_ + size_, 1);
}

void Secret::clear() {
    wipe(data_, capacity_);
    delete[] data_;
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

}  // namespace platform::system
