// application/x-www-form-urlencoded encoding.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace platform::net::form {

/// The pairs in ascending byte order of their keys, each as key=value, joined by "&". Each key
/// and value is encoded: letters, digits and - . _ ~ stay, a space becomes "+", every other
/// byte becomes %XX with upper-case hex digits. Built in one buffer of its final size, so that
/// the caller can system::wipe the only copy.
std::string encode(std::span<const std::pair<std::string_view, std::string_view>> pairs);

}  // namespace platform::net::form
