// JSON writing with the agent's byte-exact string rule, and JSON reading into plain records.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::text::json {

/// Appends `text` to `out` as a JSON string: quotes around it; \" \\ \b \f \n \r \t; other
/// bytes below 0x20 and < > & as \u00XX (lower-case hex); U+2028/U+2029 as \u2028/\u2029;
/// each byte that is not part of valid UTF-8 as \ufffd; everything else unchanged.
void append_quoted(std::string& out, std::string_view text);

/// Compact array of texts, such as ["3f2a","b7"].
std::string write_text_array(std::span<const std::string> items);

/// One text field of a record that a JSON object fills.
struct TextField {
    std::string_view key;
    std::string* target;
};

/// Reads the first JSON value of `input` into `fields`; whatever follows it is ignored.
/// Nothing is filled unless that value is complete and well formed (no value at all gives the
/// error "EOF"). Keys match a field regardless of ASCII letter case (so no two keys of `fields`
/// may differ in letter case alone); a later duplicate wins; null leaves a field as it is; a
/// top-level null fills nothing. A value of another type than string, or a top-level value
/// that is not an object, is an error, but the other members are still taken.
Status read_record_stream(std::string_view input, std::span<const TextField> fields);

/// As read_record_stream, but `input` must hold exactly one value with only white space
/// around it.
Status read_record_whole(std::string_view input, std::span<const TextField> fields);

/// Follows a JSON text as it arrives, chunk by chunk, and tells when its first value has ended,
/// so that a reader of a file can stop there: what follows the first value is never needed.
/// It checks no syntax; it only never reports an end before the end that the JSON reader finds
/// in a well-formed text.
class FirstValueEnd {
  public:
    /// Takes the next bytes of the text; true once the first value is complete.
    bool feed(std::string_view chunk);
    /// Whether anything but white space has arrived.
    bool started() const { return state_ != State::before; }

  private:
    enum class State { before, container, string, scalar, done };
    State state_ = State::before;
    int depth_ = 0;           // open objects and arrays
    bool in_string_ = false;  // inside a string within a container
    bool escaped_ = false;    // the byte before was an escaping backslash
};

/// Reads the first JSON value of `input` as an array of texts, by the rules of
/// read_record_stream: null gives an empty list, a null element an empty text.
Result<std::vector<std::string>> read_text_array_stream(std::string_view input);

}  // namespace platform::text::json
