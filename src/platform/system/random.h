// Bytes from the kernel's random source.
#pragma once

#include <span>

#include "platform/error.h"

namespace platform::system {

/// Fills `bytes` from the kernel's random source (getrandom(2), blocking only until the source is
/// first seeded). The error is getrandom's, with its errno.
Status fill_random(std::span<unsigned char> bytes);

}  // namespace platform::system
