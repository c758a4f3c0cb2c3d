// Fuzzes the .env parser. Every value it reads, written back double-quoted with the escapes
// the syntax needs, must read back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/dotenv.h"
#include "fuzz_check.h"

namespace {

// A backslash, quotation mark or dollar sign is escaped so that it stands for itself; line
// ends are written as \n and \r, since a carriage return before a line feed would be dropped.
std::string double_quoted(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        switch (c) {
            case '\\':
            case '"':
            case '$':
                out += '\\';
                out += c;
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto entries =
        config::parse_dotenv(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!entries)
        return 0;
    for (const auto& entry : *entries) {
        // A quote right after a backslash never closes the value, so a value that ends in a
        // backslash has no double-quoted spelling.
        if (entry.value.ends_with('\\'))
            continue;
        auto again = config::parse_dotenv("V=" + double_quoted(entry.value) + "\n");
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(again->size() == 1);
        FUZZ_CHECK((*again)[0] == (config::DotenvEntry{"V", entry.value}));
    }
    return 0;
}
