// Fuzzes the option parser with the agent's own option table. The input is the argument
// vector, arguments separated by zero bytes, the first being the program's name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "command_line_options.h"
#include "fuzz_check.h"
#include "platform/exit.h"
#include "platform/text/option_parser.h"

namespace {

using agent::kOptions;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
        size_t end = rest.find('\0');
        args.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    std::vector<std::string_view> views(args.begin(), args.end());
    // The entry parses from the second argument on when the first one is a command.
    const size_t first = views.empty() || views[0].size() % 2 == 0 ? 1 : 2;

    auto parsed = platform::text::options::parse(kOptions, views, first);
    if (!parsed) {
        FUZZ_CHECK(parsed.error().exit_status == platform::kExitOk ||
                   parsed.error().exit_status == platform::kExitUsage);
        FUZZ_CHECK(parsed.error().error_text.ends_with(
            platform::text::options::listing(kOptions, views.empty() ? "" : views[0])));
        return 0;
    }
    // Each option holds its last given value, and the origins point at exactly those bytes.
    for (const auto& definition : kOptions) {
        std::string expected(definition.default_value);
        for (const auto& origin : parsed->origins) {
            FUZZ_CHECK(origin.arg < views.size() && origin.offset <= views[origin.arg].size());
            if (origin.name == definition.name)
                expected = views[origin.arg].substr(origin.offset);
        }
        FUZZ_CHECK(parsed->value(definition.name) == expected);
    }
    // Values are taken in the order given: each from an argument after the one before.
    for (size_t i = 1; i < parsed->origins.size(); ++i)
        FUZZ_CHECK(parsed->origins[i].arg > parsed->origins[i - 1].arg);

    // Wiping the password covers each of its values and leaves every other byte as it was.
    std::vector<std::string> wiped = args;
    std::vector<char*> argv;
    for (auto& arg : wiped)
        argv.push_back(arg.data());
    platform::text::options::wipe_values(argv, *parsed, "p");
    for (size_t i = 0; i < args.size(); ++i) {
        size_t wipe_from = args[i].size();
        for (const auto& origin : parsed->origins) {
            if (origin.name == "p" && origin.arg == i)
                wipe_from = std::min(wipe_from, origin.offset);
        }
        FUZZ_CHECK(wiped[i].size() == args[i].size());
        for (size_t k = 0; k < args[i].size(); ++k)
            FUZZ_CHECK(wiped[i][k] == (k < wipe_from ? args[i][k] : 'x'));
    }
    return 0;
}
