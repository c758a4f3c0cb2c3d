// application/x-www-form-urlencoded text, byte for byte as the identity server receives it.
#include "platform/net/form.h"

#include <algorithm>
#include <vector>

#include "platform/text/text.h"

namespace platform::net::form {

namespace {

constexpr bool is_unreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

std::size_t escaped_size(std::string_view text) {
    std::size_t size = 0;
    for (char c : text)
        size += is_unreserved(c) || c == ' ' ? 1 : 3;
    return size;
}

void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        if (is_unreserved(c)) {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            auto byte = static_cast<unsigned char>(c);
            out += '%';
            text::append_hex(out, byte, 2, text::HexCase::upper);
        }
    }
}

}  // namespace

std::string encode(std::span<const std::pair<std::string_view, std::string_view>> pairs) {
    std::vector<std::pair<std::string_view, std::string_view>> sorted(pairs.begin(), pairs.end());
    // string_view compares like memcmp, so this is ascending unsigned byte order; a stable sort
    // keeps the given order of values under one key.
    std::ranges::stable_sort(sorted, {}, &std::pair<std::string_view, std::string_view>::first);
    // Sized exactly up front and written in place: a form may carry a password, and a buffer
    // that grew would leave an unwiped copy of it behind in freed memory.
    std::size_t size = 0;
    for (const auto& [key, value] : sorted)
        size += escaped_size(key) + 1 + escaped_size(value) + 1;
    std::string out;
    out.reserve(size);
    for (const auto& [key, value] : sorted) {
        if (!out.empty())
            out += '&';
        append_escaped(out, key);
        out += '=';
        append_escaped(out, value);
    }
    return out;
}

}  // namespace platform::net::form
