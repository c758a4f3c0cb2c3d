// Random texts for tokens and ids, drawn from the kernel's cryptographic source.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace standin {

/// `bytes` bytes from getrandom(2), written as lower-case hexadecimal (twice as many digits).
/// The error names the failed call.
std::expected<std::string, std::string> random_hex(std::size_t bytes);

}  // namespace standin
