// application/x-www-form-urlencoded text, byte for byte as the identity server receives it.
#include "platform/net/form.h"

#include <algorithm>
#include <tuple>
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
    // Ascending by key (string_view compares like memcmp: unsigned byte order), and under one key
    // the values in their given order: the position breaks ties, which makes a plain sort stable.
    // std::stable_sort would do the same, but libstdc++ 12's calls get_temporary_buffer, which is
    // deprecated in C++23 and reported by clang in the code that uses it.
    struct Entry {
        std::string_view key;
        std::string_view value;
        std::size_t position;
    };
    std::vector<Entry> sorted;
    sorted.reserve(pairs.size());
    for (const auto& [key, value] : pairs)
        sorted.push_back({key, value, sorted.size()});
    std::ranges::sort(sorted, [](const Entry& a, const Entry& b) {
        return std::tie(a.key, a.position) < std::tie(b.key, b.position);
    });
    // Sized exactly up front and written in place: a form may carry a password, and a buffer
    // that grew would leave an unwiped copy of it behind in freed memory.
    std::size_t size = 0;
    for (const auto& entry : sorted)
        size += escaped_size(entry.key) + 1 + escaped_size(entry.value) + 1;
    std::string out;
    out.reserve(size);
    for (const auto& entry : sorted) {
        if (!out.empty())
            out += '&';
        append_escaped(out, entry.key);
        out += '=';
        append_escaped(out, entry.value);
    }
    return out;
}

}  // namespace platform::net::form
