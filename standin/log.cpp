// The stand-in's request log: whole lines on standard output, flushed at once.
#include "log.h"

#include <cstdio>
#include <mutex>

namespace standin {

namespace {
std::mutex output_mutex;
}

void print_line(std::string_view text) {
    // Held across all three calls, so another thread's line cannot fall between the text and its
    // line feed.
    std::lock_guard lock(output_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

namespace {

std::string percent_encoded(std::string_view text, unsigned char lowest_kept) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string field;
    field.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // The percent sign is escaped too, so the output decodes without doubt: with `lowest_kept`
        // 0x21, "a b%" becomes a%20b%25. Bytes from 0x80 up pass unchanged.
        if (byte < lowest_kept || byte == 0x7f || byte == '%') {
            field.push_back('%');
            field.push_back(kDigits[byte >> 4]);
            field.push_back(kDigits[byte & 0x0f]);
        } else {
            field.push_back(c);
        }
    }
    return field;
}

}  // namespace

std::string log_field(std::string_view text) {
    return percent_encoded(text, 0x21);
}

std::string log_text(std::string_view text) {
    // The bound 0x20 keeps spaces, so the result may span several blank-separated fields.
    return percent_encoded(text, 0x20);
}

}  // namespace standin
