// application/x-www-form-urlencoded text, byte for byte as the identity server receives it.
#include "platform/form.h"

#include <algorithm>
#include <vector>

namespace platform::form {

std::string escape(std::string_view text) {
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kHexDigits[byte >> 4];
            out += kHexDigits[byte & 0xF];
        }
    }
    return out;
}

std::string encode(std::span<const std::pair<std::string_view, std::string_view>> pairs) {
    std::vector<std::pair<std::string_view, std::string_view>> sorted(pairs.begin(), pairs.end());
    // string_view compares like memcmp, so this is ascending unsigned byte order; a stable sort
    // keeps the given order of values under one key.
    std::ranges::stable_sort(sorted, {}, &std::pair<std::string_view, std::string_view>::first);
    std::string out;
    for (const auto& [key, value] : sorted) {
        if (!out.empty())
            out += '&';
        out += escape(key);
        out += '=';
        out += escape(value);
    }
    return out;
}

}  // namespace platform::form
