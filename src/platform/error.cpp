// Error construction and the wrapping rule.
#include "platform/error.h"

#include <array>
#include <cstring>

namespace platform {

Error make_error(std::string message) {
    return Error{std::move(message), 0};
}

Error wrap_error(std::string_view prefix, Error inner) {
    inner.message.insert(0, prefix);
    return inner;
}

std::string system_text(int error_number) {
    std::array<char, 256> buffer{};
    // The GNU strerror_r returns the text, which need not live in the buffer; unlike strerror it
    // is safe beside other threads.
    return ::strerror_r(error_number, buffer.data(), buffer.size());
}

Error system_error(std::string_view call, std::string_view path, int error_number) {
    std::string message(call);
    message += ' ';
    message += path;
    message += ": ";
    message += system_text(error_number);
    return Error{std::move(message), error_number};
}

Error system_error(std::string_view call, int error_number) {
    std::string message(call);
    message += ": ";
    message += system_text(error_number);
    return Error{std::move(message), error_number};
}

Error system_error(int error_number) {
    return Error{system_text(error_number), error_number};
}

}  // namespace platform
