// Option parsing. The rules, messages and listing layout are kept byte for byte as scripts and
// users of earlier builds see them, including the odd ones: a value may look like an option,
// parsing stops silently at the first non-option, and the listing goes to standard error.
#include "platform/text/option_parser.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/exit.h"
#include "platform/system/secret.h"
#include "platform/text/text.h"

namespace platform::text::options {

namespace {

// ParsedOptions::value returns a reference, so its fallback must be an object that outlives the
// call.
const std::string kEmpty;

ParseExit failure(std::span<const OptionDefinition> definitions, std::string_view program_name,
                  std::string message) {
    message += '\n';
    message += listing(definitions, program_name);
    return ParseExit{kExitUsage, std::move(message)};
}

const OptionDefinition* find(std::span<const OptionDefinition> definitions, std::string_view name) {
    for (const OptionDefinition& definition : definitions) {
        if (definition.name == name)
            return &definition;
    }
    return nullptr;
}

}  // namespace

// An unknown name gives the same empty text as an option whose value is empty, so callers cannot
// tell the two apart here.
const std::string& ParsedOptions::value(std::string_view name) const {
    auto found = values.find(name);
    return found == values.end() ? kEmpty : found->second;
}

// Defaults are stored first, so each defined name has an entry even when the arguments never
// mention it. Each option found then overwrites its entry and adds an origin, which wipe_values
// later uses to locate the text in the arguments.
ParseResult parse(std::span<const OptionDefinition> definitions,
                  std::span<const std::string_view> argv, std::size_t first) {
    std::string_view program_name = argv.empty() ? std::string_view{} : argv[0];
    ParsedOptions parsed;
    for (const OptionDefinition& definition : definitions) {
        parsed.values[std::string(definition.name)] = std::string(definition.default_value);
    }

    // A start beyond the end is clamped, so nothing is parsed and the defaults stand.
    std::size_t index = std::min(first, argv.size());
    while (index < argv.size()) {
        std::string_view arg = argv[index];
        // A lone "-" or an empty argument counts as a non-option and ends the parsing.
        if (arg.size() < 2 || arg[0] != '-')
            break;
        std::size_t dashes = arg[1] == '-' ? 2 : 1;
        if (arg == "--") {
            ++index;
            break;
        }
        std::string_view name = arg.substr(dashes);
        // One or two dashes are equivalent, but "---x" leaves "-x" and "--=v" leaves "=v", and
        // both are refused.
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return std::unexpected(
                failure(definitions, program_name, "bad flag syntax: " + std::string(arg)));
        }
        // From here on index points past the option itself, which is why the inline form below
        // records index - 1.
        ++index;

        // The "=" is searched from the second character on: a name never starts with it.
        std::optional<ValueOrigin> origin;
        if (std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
            // For "--key=abc", dashes is 2 and equals is 3, so the offset is 6, where "abc"
            // begins.
            origin = ValueOrigin{{}, index - 1, dashes + equals + 1};
            name = name.substr(0, equals);
        }

        const OptionDefinition* definition = find(definitions, name);
        if (definition == nullptr) {
            // Tested only after the lookup fails, so a defined option called "help" or "h" takes
            // precedence over the built-in listing.
            if (name == "help" || name == "h") {
                return std::unexpected(ParseExit{kExitOk, listing(definitions, program_name)});
            }
            return std::unexpected(failure(definitions, program_name,
                                           "flag provided but not defined: -" + std::string(name)));
        }
        if (!origin) {
            if (index == argv.size()) {
                return std::unexpected(failure(definitions, program_name,
                                               "flag needs an argument: -" + std::string(name)));
            }
            // The value is the whole next argument, hence offset 0, and it is stepped over so that
            // it is not parsed as an option.
            origin = ValueOrigin{{}, index, 0};
            ++index;
        }
        origin->name = std::string(name);
        // A repeated option replaces the earlier value, which may be a password: it is wiped
        // rather than left behind in freed memory.
        std::string& value = parsed.values[origin->name];
        system::wipe(value);
        value.assign(argv[origin->arg].substr(origin->offset));
        parsed.origins.push_back(std::move(*origin));
    }

    return parsed;
}

std::string listing(std::span<const OptionDefinition> definitions, std::string_view program_name) {
    std::vector<const OptionDefinition*> sorted;
    for (const OptionDefinition& definition : definitions)
        sorted.push_back(&definition);
    // Only the pointers are sorted, so the caller's definitions keep their order.
    std::ranges::sort(sorted, {}, &OptionDefinition::name);

    std::string out = "Usage of ";
    out += program_name;
    out += ":\n";
    for (const OptionDefinition* definition : sorted) {
        out += "  -";
        out += definition->name;
        out += " string\n    \t";
        out += definition->help;
        if (!definition->default_value.empty()) {
            out += " (default ";
            out += text::quote(definition->default_value);
            out += ')';
        }
        out += '\n';
    }
    return out;
}

// Overwrites the values of one option in the argument strings themselves, for each occurrence and
// not just the last. The indexes must match those of the argv given to parse. Length and
// terminator are kept: "--key=abc" becomes "--key=xxx". The copy held in parsed is untouched.
void wipe_values(std::span<char*> argv, const ParsedOptions& parsed, std::string_view name) {
    for (const ValueOrigin& origin : parsed.origins) {
        if (origin.name != name || origin.arg >= argv.size() || argv[origin.arg] == nullptr) {
            continue;
        }
        char* arg = argv[origin.arg];
        std::size_t length = std::strlen(arg);
        // An empty value, as in "--key=", has its offset equal to the length and leaves nothing to
        // overwrite; the test also keeps the subtraction from wrapping around if the string is now
        // shorter.
        if (origin.offset < length)
            std::memset(arg + origin.offset, 'x', length - origin.offset);
    }
}

}  // namespace platform::text::options
