// Shared byte-level text helpers. Quoting follows Go's strconv.Quote, whose output the agent's
// messages (URL errors, option defaults) reproduce byte for byte.
#include "platform/text/text.h"

#include <charconv>
#include <cstdint>

namespace platform::text {
namespace {

// Go prints letters, marks, numbers, punctuation, symbols and the ASCII space; this covers the
// non-printable characters that can plausibly turn up in a URL or an option (controls, other
// spaces, format characters, private use) without carrying the whole Unicode table.
bool is_printable(char32_t r) {
    if (r < 0x80)
        return r >= 0x20 && r < 0x7f;
    // The values left here start at 0x80, so this one bound takes in the C1 controls and the
    // no-break space U+00A0; U+00AD is the soft hyphen.
    if (r <= 0xA0 || r == 0xAD)
        return false;
    if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x1680 ||
        r == 0x180E) {
        return false;
    }
    if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
        (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) {
        return false;
    }
    if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE ||
        r == 0xFFFF || (r >= 0xE0000 && r <= 0xE007F) || r >= 0xF0000) {
        return false;
    }
    // Whatever no range above names counts as printable, unassigned code points included, so a
    // character that has to be escaped needs an entry above.
    return true;
}

// A Go escape: the prefix (\x, \u or \U) and `digits` lower-case hexadecimal digits.
void append_go_escape(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
    out += prefix;
    append_hex(out, value, digits);
}

}  // namespace

CodePoint decode_utf8(std::string_view bytes) {
    if (bytes.empty())
        return {0, 0, false};
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return {lead, 1, true};
    std::size_t width = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // The lead byte alone fixes the width. 0xC0 and 0xC1 could start only overlong forms and 0xF5
    // upwards only values above U+10FFFF, so they end as invalid, like a stray continuation byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        width = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        width = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        width = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return {};
    }
    // Checked before the loop, which would otherwise read past the end of a cut-off sequence.
    if (bytes.size() < width)
        return {};
    for (std::size_t i = 1; i < width; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return {};
        // Each continuation byte adds six bits: for E2 82 AC the value goes from 0x2 to 0x82 to
        // 0x20AC, the euro sign.
        value = value << 6 | (byte(i) & 0x3F);
    }
    // The minimum catches overlong forms that the lead byte lets through: E0 80 80 decodes to 0,
    // below 0x800.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return {};
    return {value, width, true};
}

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        CodePoint code = decode_utf8(text.substr(i));
        // Just one byte is consumed, so a valid character right after it survives: the bytes E2 41
        // come out as \xe2A.
        if (!code.valid) {
            append_go_escape(out, "\\x", static_cast<unsigned char>(text[i]), 2);
            ++i;
            continue;
        }
        char32_t r = code.value;
        // Both characters are printable, so they must be picked out before the is_printable test,
        // or they would go out without their backslash.
        if (r == '"' || r == '\\') {
            out += '\\';
            out += static_cast<char>(r);
        } else if (is_printable(r)) {
            out += text.substr(i, code.width);
        } else {
            switch (r) {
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
                    if (r < 0x20 || r == 0x7f) {
                        append_go_escape(out, "\\x", r, 2);
                    } else if (r < 0x10000) {
                        append_go_escape(out, "\\u", r, 4);
                    } else {
                        append_go_escape(out, "\\U", r, 8);
                    }
            }
        }
        i += code.width;
    }
    out += '"';
    return out;
}

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f)
            return true;
        // 0xC2 only ever leads a sequence, and with 0x80-0x9F it is a C1 control.
        if (byte == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            // A byte 0x80 to 0x9F counts only after 0xC2, since it is also an ordinary
            // continuation byte: C3 80 is a capital A with grave, not a control.
            if (next >= 0x80 && next <= 0x9F)
                return true;
        }
    }
    return false;
}

std::string quote_if_control(std::string_view text) {
    return has_control_character(text) ? quote(text) : std::string(text);
}

void append_hex(std::string& out, std::uint32_t value, int digits, HexCase letters) {
    static constexpr std::string_view kLower = "0123456789abcdef";
    static constexpr std::string_view kUpper = "0123456789ABCDEF";
    const std::string_view table = letters == HexCase::upper ? kUpper : kLower;
    // Starts at the highest wanted digit: 0xE9 with 4 digits uses the shifts 12, 8, 4 and 0 and
    // gives 00e9. Higher digits are dropped silently, and `digits` must not exceed 8, or the shift
    // reaches the width of the 32-bit value.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += table[(value >> shift) & 0xF];
}

std::optional<unsigned long long> parse_decimal(std::string_view text) {
    // from_chars stops at the first byte that is not a digit; the whole text must be digits.
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    unsigned long long value = 0;
    const char* first = &text.front();
    const char* end = first + text.size();
    auto [stop, error] = std::from_chars(first, end, value);
    // An overflow shows in `error`, trailing bytes as in 12a show in `stop`; leading zeros are
    // accepted, so 007 gives 7.
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // An empty `from` is found at every position, so the loop below would not end.
    if (from.empty())
        return text;
    // Resuming behind the replacement keeps the loop finite when `to` contains `from`: replacing a
    // by aa turns aaa into six letters and stops.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

char to_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string to_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = to_lower(c);
    return out;
}

bool equal_fold(std::string_view a, std::string_view b) {
    // Folding changes no length, so unequal sizes settle the answer, and b[i] below stays in
    // bounds.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_lower(a[i]) != to_lower(b[i]))
            return false;
    }
    return true;
}

}  // namespace platform::text
