// Byte-level text helpers shared by the platform pieces: strict UTF-8 decoding, Go's %q
// quoting, and ASCII-only case folding (never locale dependent).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

/// One code point decoded from the start of a byte sequence.
struct CodePoint {
    char32_t value = 0;
    std::size_t width = 1;  // bytes consumed: 1 for an invalid byte, 0 only for empty input
    bool valid = false;
};

/// Decodes the UTF-8 sequence at the start of `bytes`. Overlong forms, surrogates
/// (U+D800..U+DFFF), values above U+10FFFF and cut-off sequences are invalid: the result then
/// has width 1 (the first byte) and value 0. Empty input gives width 0, invalid.
CodePoint decode_utf8(std::string_view bytes);

/// `text` in double quotes with Go's %q escapes: \" \\ \a \b \f \n \r \t \v, \xHH for other
/// control bytes and for each byte that is not valid UTF-8, \uHHHH or \UHHHHHHHH for
/// non-printable characters (C1 controls, spaces other than ' ', format characters, private
/// use); printable characters unchanged.
std::string quote(std::string_view text);

/// Whether `text` holds a control character: a byte 0x00-0x1F or 0x7F, or U+0080-U+009F written
/// in UTF-8 (0xC2 0x80-0x9F).
bool has_control_character(std::string_view text);

/// `text` as quote() writes it when it holds a control character, else unchanged, byte for byte:
/// for names chosen by someone else, which must not start lines or steer a system::terminal of
/// their own.
std::string quote_if_control(std::string_view text);

/// Letter case of the hexadecimal digits a to f.
enum class HexCase { lower, upper };

/// Appends the `digits` lowest hexadecimal digits of `value` to `out`, most significant first:
/// the one hexadecimal writer of the percent escapes, JSON and Go escapes and the boundary.
void append_hex(std::string& out, std::uint32_t value, int digits,
                HexCase letters = HexCase::lower);

/// The number written in `text` as plain decimal digits (no sign, no blanks), or nothing when
/// `text` is anything else or the number is too large for the type.
std::optional<unsigned long long> parse_decimal(std::string_view text);

/// `text` with every occurrence of `from` (not empty) replaced by `to`, from left to right; what
/// a replacement writes is not searched again.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

/// `text` without the spaces and tabs at either end (HTTP's optional white space).
std::string_view trim_blanks(std::string_view text);

/// `c` with A-Z mapped to a-z; every other byte unchanged.
char to_lower(char c);

/// `text` with A-Z mapped to a-z; every other byte unchanged.
std::string to_lower(std::string_view text);

/// Whether `a` and `b` are equal when A-Z and a-z are taken as the same.
bool equal_fold(std::string_view a, std::string_view b);

}  // namespace platform::text
