// Fuzzes the lexical cleaning of watched paths and the reading of raw inotify records. A
// cleaned path is clean, and cleaning it again changes nothing.
#include <sys/inotify.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/system/watcher.h"

namespace {

// Clean: not empty, no empty or "." element but the lone ".", ".." only at the start of a
// relative path, and no slash at the end but in "/".
void check_clean(std::string_view path) {
    FUZZ_CHECK(!path.empty());
    if (path == "." || path == "/")
        return;
    const bool rooted = path.front() == '/';
    std::string_view rest = rooted ? path.substr(1) : path;
    bool leading = true;
    while (true) {
        size_t slash = rest.find('/');
        std::string_view element = rest.substr(0, slash);
        FUZZ_CHECK(!element.empty() && element != ".");
        if (element == "..") {
            FUZZ_CHECK(!rooted && leading);
        } else {
            leading = false;
        }
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string cleaned = platform::system::watch::clean_path(input);
    check_clean(cleaned);
    FUZZ_CHECK(platform::system::watch::clean_path(cleaned) == cleaned);
    FUZZ_CHECK(cleaned.starts_with('/') == input.starts_with('/'));

    // The same bytes read as inotify records: every created entry is a name without zero
    // bytes in one of the watched folders.
    const platform::system::watch::WatchedPaths watched{{1, cleaned}, {2, "/w"}};
    auto in_folder = [](std::string_view path, std::string_view folder) {
        return path.size() > folder.size() && path.starts_with(folder) &&
               path[folder.size()] == '/' &&
               path.substr(folder.size() + 1).find('\0') == std::string_view::npos;
    };
    for (const auto& event : platform::system::watch::parse_events(input, watched).events) {
        if (event.kind == platform::system::watch::EventKind::created)
            FUZZ_CHECK(in_folder(event.path, cleaned) || in_folder(event.path, "/w"));
    }
    return 0;
}
