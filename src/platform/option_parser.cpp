// Option parsing. The rules, messages and listing layout are kept byte for byte as scripts and
// users of earlier builds see them, including the odd ones: a value may look like an option,
// parsing stops silently at the first non-option, and the listing goes to standard error.
#include "platform/option_parser.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/output.h"

namespace platform::options {

namespace {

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

// Length of the valid UTF-8 sequence at the start of `text` and its code point; nullopt when
// the first byte does not start one (overlong forms and surrogates are not valid).
std::optional<std::pair<std::size_t, char32_t>> decode_utf8(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t code = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() < length)
        return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return std::nullopt;
        code = (code << 6) | (byte(i) & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return std::nullopt;
    }
    return std::pair{length, code};
}

void append_hex(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += kHex[(value >> shift) & 0xF];
}

}  // namespace

const std::string& ParsedOptions::value(std::string_view name) const {
    auto found = values.find(name);
    return found == values.end() ? kEmpty : found->second;
}

ParseResult parse(std::span<const OptionDefinition> definitions,
                  std::span<const std::string_view> argv, std::size_t first) {
    std::string_view program_name = argv.empty() ? std::string_view{} : argv[0];
    ParsedOptions parsed;
    for (const OptionDefinition& definition : definitions) {
        parsed.values[std::string(definition.name)] = std::string(definition.default_value);
    }

    std::size_t index = std::min(first, argv.size());
    while (index < argv.size()) {
        std::string_view arg = argv[index];
        if (arg.size() < 2 || arg[0] != '-')
            break;
        std::size_t dashes = arg[1] == '-' ? 2 : 1;
        if (arg == "--") {
            ++index;
            break;
        }
        std::string_view name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return std::unexpected(
                failure(definitions, program_name, "bad flag syntax: " + std::string(arg)));
        }
        ++index;

        // The "=" is searched from the second character on: a name never starts with it.
        std::optional<ValueOrigin> origin;
        if (std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
            origin = ValueOrigin{{}, index - 1, dashes + equals + 1};
            name = name.substr(0, equals);
        }

        const OptionDefinition* definition = find(definitions, name);
        if (definition == nullptr) {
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
            origin = ValueOrigin{{}, index, 0};
            ++index;
        }
        origin->name = std::string(name);
        parsed.values[origin->name] = std::string(argv[origin->arg].substr(origin->offset));
        parsed.origins.push_back(std::move(*origin));
    }

    for (; index < argv.size(); ++index)
        parsed.remaining.emplace_back(argv[index]);
    return parsed;
}

std::string listing(std::span<const OptionDefinition> definitions, std::string_view program_name) {
    std::vector<const OptionDefinition*> sorted;
    for (const OptionDefinition& definition : definitions)
        sorted.push_back(&definition);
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
            out += quote(definition->default_value);
            out += ')';
        }
        out += '\n';
    }
    return out;
}

std::string quote(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        unsigned char byte = static_cast<unsigned char>(text[0]);
        if (byte >= 0x80) {
            auto decoded = decode_utf8(text);
            if (!decoded) {
                append_hex(out, "\\x", byte, 2);
                text.remove_prefix(1);
                continue;
            }
            auto [length, code] = *decoded;
            if (code < 0xA0) {
                append_hex(out, "\\u", code, 4);  // C1 control characters
            } else {
                out += text.substr(0, length);
            }
            text.remove_prefix(length);
            continue;
        }
        text.remove_prefix(1);
        switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    append_hex(out, "\\x", byte, 2);
                } else {
                    out += static_cast<char>(byte);
                }
        }
    }
    out += '"';
    return out;
}

void wipe_values(std::span<char*> argv, const ParsedOptions& parsed, std::string_view name) {
    for (const ValueOrigin& origin : parsed.origins) {
        if (origin.name != name || origin.arg >= argv.size() || argv[origin.arg] == nullptr) {
            continue;
        }
        char* arg = argv[origin.arg];
        std::size_t length = std::strlen(arg);
        if (origin.offset < length)
            std::memset(arg + origin.offset, 'x', length - origin.offset);
    }
}

}  // namespace platform::options
