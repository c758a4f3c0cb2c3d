// Error construction and the wrapping rule.
#include "platform/error.h"

namespace platform {

Error make_error(std::string message) {
    return Error{std::move(message), nullptr};
}

Error wrap_error(std::string_view prefix, Error inner) {
    std::string message(prefix);
    message += inner.message;
    return Error{std::move(message), std::make_shared<const Error>(std::move(inner))};
}

}  // namespace platform
