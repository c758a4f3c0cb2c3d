// JSON writing by the agent's string rule, and reading into text fields over nlohmann's SAX
// parser, which checks the syntax while the field mapping stays ours.
#include "platform/text/json.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "platform/system/secret.h"
#include "platform/text/text.h"

namespace platform::text::json {
namespace {

// ---- Reading ---------------------------------------------------------------------------------

/// The four hexadecimal digits at `i`, if there are four.
std::optional<unsigned> hex4(std::string_view text, size_t i) {
    if (i + 4 > text.size())
        return std::nullopt;
    unsigned value = 0;
    const char* end = text.data() + i + 4;
    auto [stop, error] = std::from_chars(text.data() + i, end, value, 16);
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

/// The input with every ill-formed UTF-8 byte replaced by U+FFFD and, inside strings, every
/// unpaired surrogate escape replaced by \ufffd. Peers read such strings with U+FFFD in their
/// place, where nlohmann would reject the whole value; outside strings the replacement is
/// still a syntax error, so no malformed input becomes well formed.
std::string repair_input(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    bool in_string = false;
    size_t i = 0;
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        if (c >= 0x80) {
            text::CodePoint code = text::decode_utf8(in.substr(i));
            if (!code.valid) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(in.substr(i, code.width));
                i += code.width;
            }
            continue;
        }
        if (c == '"') {
            in_string = !in_string;
        } else if (in_string && c == '\\' && i + 1 < in.size()) {
            if (in[i + 1] == 'u') {
                std::optional<unsigned> unit = hex4(in, i + 2);
                if (unit && *unit >= 0xD800 && *unit <= 0xDFFF) {
                    if (*unit <= 0xDBFF && i + 7 < in.size() && in[i + 6] == '\\' &&
                        in[i + 7] == 'u') {
                        std::optional<unsigned> next = hex4(in, i + 8);
                        if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
                            out.append(in.substr(i, 12));
                            i += 12;
                            continue;
                        }
                    }
                    out += "\\ufffd";
                    i += 6;
                    continue;
                }
            } else if (static_cast<unsigned char>(in[i + 1]) < 0x80) {
                // An escaped quote or backslash must not end the string or start an escape.
                out.append(in.substr(i, 2));
                i += 2;
                continue;
            }
        }
        out += static_cast<char>(c);
        ++i;
    }
    return out;
}

/// Takes the SAX events of the first value of a text and keeps what its top level holds: the
/// texts of a record's fields, or the texts of a list. Deeper values are only checked for
/// syntax. A value of the wrong type is noted and the walk goes on, so that a later syntax
/// error still wins.
class Reader final : public nlohmann::json_sax<nlohmann::json> {
  public:
    /// Reads into `fields`, or into `items` when `list` is set.
    Reader(std::string_view input, std::span<const TextField> fields, bool list)
        : text_(repair_input(input)), fields_(fields), list_(list) {}
    // The copy of the input may hold a token from the sign-in reply.
    ~Reader() override {
        system::wipe(text_);
        for (auto& [target, text] : assignments)
            system::wipe(text);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    /// The texts for the record's fields, in the order met, so a later duplicate overwrites an
    /// earlier one.
    std::vector<std::pair<std::string*, std::string>> assignments;
    /// The list's elements.
    std::vector<std::string> items;

    /// Reads the first value (all of the text when `whole`); fails only on its syntax.
    Status parse(bool whole) {
        if (text_.find_first_not_of(" \t\n\r") == std::string::npos)
            return fail("EOF");
        // nlohmann skips a leading byte-order mark; a JSON text must not begin with one.
        if (text_.starts_with("\xEF\xBB\xBF"))
            return fail("json: invalid character byte 0xef");
        if (!nlohmann::json::sax_parse(text_.begin(), text_.end(), this,
                                       nlohmann::json::input_format_t::json, whole)) {
            return fail(syntax_error_);
        }
        return {};
    }

    /// Success, or the first value of the wrong type.
    Status type_status() const {
        if (type_error_)
            return fail(*type_error_);
        return {};
    }

    bool null() override { return value("null"); }
    bool boolean(bool) override { return value("bool"); }
    bool number_integer(number_integer_t) override { return value("number"); }
    bool number_unsigned(number_unsigned_t) override { return value("number"); }
    bool number_float(number_float_t, const string_t&) override { return value("number"); }
    bool string(string_t& text) override { return value("string", &text); }
    bool binary(binary_t&) override { return value("binary"); }
    bool start_object(std::size_t) override { return open("object"); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open("array"); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        if (depth_ == 1 && !list_) {
            auto match = std::ranges::find_if(
                fields_, [&](const TextField& field) { return text::equal_fold(field.key, name); });
            field_ = match == fields_.end() ? nullptr : &*match;
        }
        return true;
    }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& error) override {
        // nlohmann reports how many bytes it has read, the offending one included; one past
        // the end means the text stopped inside the value.
        size_t offset = position > 0 ? position - 1 : 0;
        if (error.id == 406) {
            syntax_error_ = "json: number out of range";
        } else if (offset >= text_.size()) {
            syntax_error_ = "json: unexpected end of input";
        } else {
            auto byte = static_cast<unsigned char>(text_[offset]);
            syntax_error_ = "json: invalid character ";
            if (byte >= 0x20 && byte < 0x7F) {
                syntax_error_ += std::string("'") + text_[offset] + "'";
            } else {
                syntax_error_ += "byte 0x";
                text::append_hex(syntax_error_, byte, 2);
            }
            if (complete_)
                syntax_error_ += " after top-level value";
        }
        return false;
    }

  private:
    bool open(std::string_view kind) {
        value(kind);
        ++depth_;
        return true;
    }

    bool close() {
        if (--depth_ == 0)
            complete_ = true;
        return true;
    }

    /// A value of the given kind; `text` is set for strings.
    bool value(std::string_view kind, std::string* text = nullptr) {
        if (depth_ == 0) {
            top_value(kind);
            complete_ = kind != "object" && kind != "array";
        } else if (depth_ == 1) {
            inner_value(kind, text);
        }
        return true;
    }

    void top_value(std::string_view kind) {
        top_is_object_ = kind == "object";
        if (kind == "null" || kind == (list_ ? "array" : "object"))
            return;
        note_type_error(kind, list_ ? "text list" : "record");
    }

    /// A member of the top-level object, or an element of the top-level array.
    void inner_value(std::string_view kind, std::string* text) {
        if (list_) {
            // null leaves the element empty, as it leaves a text field.
            items.push_back(text != nullptr ? std::move(*text) : std::string());
            if (text == nullptr && kind != "null")
                note_type_error(kind, "text list element");
        } else if (top_is_object_ && field_ != nullptr) {
            if (text != nullptr) {
                assignments.emplace_back(field_->target, std::move(*text));
                // A short text stays behind in the parser's own buffer after the move.
                system::wipe(*text);
            } else if (kind != "null") {
                note_type_error(kind, "text field \"" + std::string(field_->key) + "\"");
            }
        }
    }

    void note_type_error(std::string_view kind, std::string_view into) {
        if (!type_error_)
            type_error_ = "json: cannot read " + std::string(kind) + " into " + std::string(into);
    }

    std::string text_;
    std::span<const TextField> fields_;
    bool list_;
    int depth_ = 0;
    bool complete_ = false;
    bool top_is_object_ = false;
    const TextField* field_ = nullptr;
    std::optional<std::string> type_error_;
    std::string syntax_error_;
};

Status read_record(std::string_view input, std::span<const TextField> fields, bool whole) {
    Reader reader(input, fields, false);
    if (Status parsed = reader.parse(whole); !parsed)
        return parsed;
    for (auto& [target, text] : reader.assignments)
        *target = std::move(text);
    return reader.type_status();
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    size_t run_start = 0;  // bytes that pass unchanged are copied in runs
    size_t i = 0;
    auto flush = [&] { out.append(text.substr(run_start, i - run_start)); };
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            text::CodePoint code = text::decode_utf8(text.substr(i));
            if (!code.valid) {
                flush();
                out += "\\ufffd";
                run_start = ++i;
            } else if (code.value == 0x2028 || code.value == 0x2029) {
                // U+2028 and U+2029 end lines in JavaScript, so they are never written raw.
                flush();
                out += code.value == 0x2028 ? "\\u2028" : "\\u2029";
                run_start = i += 3;
            } else {
                i += code.width;
            }
            continue;
        }
        const char* escape = nullptr;
        switch (c) {
            case '"':
                escape = "\\\"";
                break;
            case '\\':
                escape = "\\\\";
                break;
            case '\b':
                escape = "\\b";
                break;
            case '\f':
                escape = "\\f";
                break;
            case '\n':
                escape = "\\n";
                break;
            case '\r':
                escape = "\\r";
                break;
            case '\t':
                escape = "\\t";
                break;
            default:
                break;
        }
        // < > & are escaped so the text stays inert when embedded in HTML.
        bool as_u00 = escape == nullptr && (c < 0x20 || c == '<' || c == '>' || c == '&');
        if (escape == nullptr && !as_u00) {
            ++i;
            continue;
        }
        flush();
        if (escape != nullptr) {
            out += escape;
        } else {
            out += "\\u00";
            text::append_hex(out, c, 2);
        }
        run_start = ++i;
    }
    flush();
    out += '"';
}

std::string write_text_array(std::span<const std::string> items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += ',';
        append_quoted(out, items[i]);
    }
    out += ']';
    return out;
}

bool FirstValueEnd::feed(std::string_view chunk) {
    for (char c : chunk) {
        switch (state_) {
            case State::before:
                if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
                    break;
                if (c == '{' || c == '[') {
                    state_ = State::container;
                    depth_ = 1;
                } else {
                    state_ = c == '"' ? State::string : State::scalar;
                }
                break;
            case State::string:
                if (escaped_)
                    escaped_ = false;
                else if (c == '\\')
                    escaped_ = true;
                else if (c == '"')
                    state_ = State::done;
                break;
            case State::scalar:
                // A number or a literal ends at the first byte that cannot continue it.
                if (std::string_view(
                        "+-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")
                        .find(c) == std::string_view::npos) {
                    state_ = State::done;
                }
                break;
            case State::container:
                if (in_string_) {
                    if (escaped_)
                        escaped_ = false;
                    else if (c == '\\')
                        escaped_ = true;
                    else if (c == '"')
                        in_string_ = false;
                } else if (c == '"') {
                    in_string_ = true;
                } else if (c == '{' || c == '[') {
                    ++depth_;
                } else if ((c == '}' || c == ']') && --depth_ == 0) {
                    state_ = State::done;
                }
                break;
            case State::done:
                return true;
        }
        if (state_ == State::done)
            return true;
    }
    return state_ == State::done;
}

Status read_record_stream(std::string_view input, std::span<const TextField> fields) {
    return read_record(input, fields, false);
}

Status read_record_whole(std::string_view input, std::span<const TextField> fields) {
    return read_record(input, fields, true);
}

Result<std::vector<std::string>> read_text_array_stream(std::string_view input) {
    Reader reader(input, {}, true);
    if (Status parsed = reader.parse(false); !parsed)
        return std::unexpected(std::move(parsed.error()));
    if (Status typed = reader.type_status(); !typed)
        return std::unexpected(std::move(typed.error()));
    return std::move(reader.items);
}

}  // namespace platform::text::json
