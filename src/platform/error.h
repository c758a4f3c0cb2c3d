// Error values: what every fallible operation of the agent returns instead of throwing.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace platform {

/// An error is the text that names what failed.
struct Error {
    std::string message;
    /// The errno of the failed system call that the error reports (see system_error), else 0:
    /// a caller tells one cause from another by this code, never by the text.
    int system_code = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

/// A plain error with the given text.
Error make_error(std::string message);

/// The "%w" rule: the message is `prefix` followed by the inner message.
Error wrap_error(std::string_view prefix, Error inner);

/// The system's text for an errno value, as strerror gives it.
std::string system_text(int error_number);

/// The error of a failed system call on a path: "CALL PATH: <system text>", with its errno.
Error system_error(std::string_view call, std::string_view path, int error_number);

/// The error of a failed system call without a path: "CALL: <system text>", with its errno.
Error system_error(std::string_view call, int error_number);

/// The error of a failed system call told by the system's text alone, with its errno: for the
/// messages that name neither the call nor the path.
Error system_error(int error_number);

/// Shorthand for returning a plain error from a function that returns a Result or Status.
inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(make_error(std::move(message)));
}

}  // namespace platform
