// Bytes from the kernel's random source.
#include "platform/system/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

namespace platform::system {

Status fill_random(std::span<unsigned char> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom(2) may give fewer bytes than asked when a signal interrupts it.
        ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(system_error("getrandom", errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

}  // namespace platform::system
