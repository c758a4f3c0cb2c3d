// Fuzzes URL parsing, printing and reference resolution. A parsed URL printed and parsed again
// prints the same; so does a resolved reference. The input is one URL, or a base URL and a
// reference separated by a line feed (which no URL may hold).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/net/url.h"
#include "platform/net/url_masking.h"

namespace {

// Printing is stable: the text of a URL parses, and its text is the same again.
void check_stable_text(const platform::net::url::Url& url) {
    std::string text = platform::net::url::to_string(url);
    auto again = platform::net::url::parse(text);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(platform::net::url::to_string(*again) == text);
    (void)platform::net::url::redacted(url);
    (void)platform::net::url::hostname(url);
    (void)platform::net::url::port(url);
    if (!url.scheme.empty())
        (void)platform::net::url::transfer_url(url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t line_feed = input.find('\n');
    if (line_feed == std::string_view::npos) {
        if (auto url = platform::net::url::parse(input))
            check_stable_text(*url);
        return 0;
    }
    auto base = platform::net::url::parse(input.substr(0, line_feed));
    auto reference = platform::net::url::parse(input.substr(line_feed + 1));
    if (!base || !reference || base->scheme.empty())
        return 0;
    check_stable_text(platform::net::url::resolve(*base, *reference));
    return 0;
}
