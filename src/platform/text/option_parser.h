// Command-line option parsing: text options with defaults, a usage listing, and the exact
// messages and exit statuses scripts rely on.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text::options {

/// One option that takes a text value.
struct OptionDefinition {
    std::string_view name;           // without dashes
    std::string_view default_value;  // used when the option is not given
    std::string_view help;           // shown in the listing
};

/// Where one given value sits in the argument vector: it is the rest of `argv[arg]` from byte
/// `offset` on (offset 0 for a value given as its own argument, after the "=" otherwise).
struct ValueOrigin {
    std::string name;
    std::size_t arg = 0;
    std::size_t offset = 0;
};

/// What a successful parse found.
struct ParsedOptions {
    /// Every defined option by name: its last given value, else its default.
    std::map<std::string, std::string, std::less<>> values;
    /// Every value that was consumed, in the order given (an option given twice appears twice).
    std::vector<ValueOrigin> origins;

    /// The value of a defined option; empty for a name that is not defined.
    const std::string& value(std::string_view name) const;
};

/// A parse that ends the program: the listing was asked for (status kExitOk) or the command line
/// is wrong (status kExitUsage). `error_text` is everything to write to standard error.
struct ParseExit {
    int exit_status = 0;
    std::string error_text;
};

using ParseResult = std::expected<ParsedOptions, ParseExit>;

/// Parses `argv` from index `first` on. `argv[0]` is the program's name, used in the listing;
/// an entirely empty `argv` gives the name "" (the kernel allows a program to be started so).
/// Options have one or two leading dashes; the value is joined by "=" or is the next argument,
/// whatever it looks like. "--", a lone "-" or any other non-option ends them: what follows is
/// not parsed. The last value
/// given wins. h and help (even with "=value") ask for the listing.
ParseResult parse(std::span<const OptionDefinition> definitions,
                  std::span<const std::string_view> argv, std::size_t first);

/// The listing: "Usage of NAME:\n", then per option in ascending byte order of name
/// "  -NAME string\n    \tHELP", with ` (default "X")` for a non-empty default, and "\n".
std::string listing(std::span<const OptionDefinition> definitions, std::string_view program_name);

/// Overwrites with 'x' every value of option `name` that the parse consumed, in the argument
/// vector itself, so the process's visible command line no longer shows it. `argv` must be the
/// vector that was parsed (argc entries).
void wipe_values(std::span<char*> argv, const ParsedOptions& parsed, std::string_view name);

}  // namespace platform::text::options
