// JSON writing by the agent's string rule, and reading into text fields over nlohmann's SAX
// parser, which checks the syntax while the field mapping stays ours.
#include "platform/json.h"

#include <exception>
#include <optional>
#include <utility>

#include "platform/text.h"

namespace platform::json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_u00(std::string& out, unsigned char c) {
    out += "\\u00";
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0xF];
}

void write_value(std::string& out, const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            // nlohmann keeps object members in a std::map<std::string, ...>, whose ordering
            // compares like memcmp: ascending unsigned byte order, as the service expects.
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first)
                    out += ',';
                first = false;
                append_quoted(out, key);
                out += ':';
                write_value(out, member);
            }
            out += '}';
            return;
        }
        case nlohmann::json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first)
                    out += ',';
                first = false;
                write_value(out, element);
            }
            out += ']';
            return;
        }
        case nlohmann::json::value_t::string:
            append_quoted(out, value.get_ref<const std::string&>());
            return;
        case nlohmann::json::value_t::discarded:
            out += "null";
            return;
        default:
            // null, booleans and numbers carry no text, so nlohmann's own form is ours too.
            out += value.dump();
            return;
    }
}

// ---- Reading ---------------------------------------------------------------------------------

bool is_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::optional<unsigned> hex4(std::string_view text, size_t i) {
    if (i + 4 > text.size())
        return std::nullopt;
    unsigned value = 0;
    for (size_t k = i; k < i + 4; ++k) {
        char c = text[k];
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value * 16 + digit;
    }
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

const char* kind_name(nlohmann::json::value_t type) {
    switch (type) {
        case nlohmann::json::value_t::object:
            return "object";
        case nlohmann::json::value_t::array:
            return "array";
        case nlohmann::json::value_t::string:
            return "string";
        case nlohmann::json::value_t::boolean:
            return "bool";
        case nlohmann::json::value_t::binary:
            return "binary";
        default:
            return "number";
    }
}

/// Walks the SAX events of one value and hands each value that sits at depth 0 (the top level)
/// or depth 1 (a member or element of the top-level value) to the derived reader.
class ValueWalker : public nlohmann::json_sax<nlohmann::json> {
  public:
    explicit ValueWalker(std::string_view input) : input_(input) {}

    /// The first type error met, if any; the walk goes on after it.
    const std::optional<std::string>& type_error() const { return type_error_; }
    /// The syntax error, set when the parse failed.
    const std::string& syntax_error() const { return syntax_error_; }

    bool null() override { return value(nlohmann::json::value_t::null, nullptr); }
    bool boolean(bool) override { return value(nlohmann::json::value_t::boolean, nullptr); }
    bool number_integer(number_integer_t) override {
        return value(nlohmann::json::value_t::number_integer, nullptr);
    }
    bool number_unsigned(number_unsigned_t) override {
        return value(nlohmann::json::value_t::number_unsigned, nullptr);
    }
    bool number_float(number_float_t, const string_t&) override {
        return value(nlohmann::json::value_t::number_float, nullptr);
    }
    bool string(string_t& text) override { return value(nlohmann::json::value_t::string, &text); }
    bool binary(binary_t&) override { return value(nlohmann::json::value_t::binary, nullptr); }
    bool start_object(std::size_t) override {
        value(nlohmann::json::value_t::object, nullptr);
        ++depth_;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        value(nlohmann::json::value_t::array, nullptr);
        ++depth_;
        return true;
    }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        if (depth_ == 1)
            member_key(name);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& error) override {
        // nlohmann reports how many bytes it has read, the offending one included; one past
        // the end means the input stopped inside the value.
        size_t offset = position > 0 ? position - 1 : 0;
        if (error.id == 406) {
            syntax_error_ = "json: number out of range";
        } else if (offset >= input_.size()) {
            syntax_error_ = "json: unexpected end of input";
        } else {
            syntax_error_ = "json: invalid character " + describe(input_[offset]);
            if (complete_)
                syntax_error_ += " after top-level value";
        }
        return false;
    }

  protected:
    /// A value at depth 0 or 1; `text` is set for strings.
    virtual void top_value(nlohmann::json::value_t type) = 0;
    virtual void inner_value(nlohmann::json::value_t type, std::string* text) = 0;
    virtual void member_key(const std::string&) {}

    void note_type_error(std::string message) {
        if (!type_error_)
            type_error_ = std::move(message);
    }

  private:
    static std::string describe(char c) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F)
            return std::string("'") + c + "'";
        std::string text = "byte 0x";
        text += kHexDigits[byte >> 4];
        text += kHexDigits[byte & 0xF];
        return text;
    }

    bool value(nlohmann::json::value_t type, std::string* text) {
        if (depth_ == 0) {
            top_value(type);
            bool container =
                type == nlohmann::json::value_t::object || type == nlohmann::json::value_t::array;
            if (!container)
                complete_ = true;
        } else if (depth_ == 1) {
            inner_value(type, text);
        }
        return true;
    }

    bool close() {
        if (--depth_ == 0)
            complete_ = true;
        return true;
    }

    std::string_view input_;
    int depth_ = 0;
    bool complete_ = false;
    std::optional<std::string> type_error_;
    std::string syntax_error_;
};

class RecordReader final : public ValueWalker {
  public:
    RecordReader(std::string_view input, std::span<const TextField> fields)
        : ValueWalker(input), fields_(fields) {}

    /// The texts to store, in the order met, so a later duplicate overwrites an earlier one.
    std::vector<std::pair<std::string*, std::string>> assignments;

  private:
    void top_value(nlohmann::json::value_t type) override {
        top_is_object_ = type == nlohmann::json::value_t::object;
        if (!top_is_object_ && type != nlohmann::json::value_t::null) {
            note_type_error(std::string("json: cannot read ") + kind_name(type) + " into record");
        }
    }

    void member_key(const std::string& name) override {
        field_ = nullptr;
        for (const TextField& field : fields_) {
            if (field.key == name) {
                field_ = &field;
                return;
            }
        }
        for (const TextField& field : fields_) {
            if (text::equal_fold(field.key, name)) {
                field_ = &field;
                return;
            }
        }
    }

    void inner_value(nlohmann::json::value_t type, std::string* text) override {
        if (!top_is_object_ || field_ == nullptr)
            return;
        if (type == nlohmann::json::value_t::string) {
            assignments.emplace_back(field_->target, std::move(*text));
        } else if (type != nlohmann::json::value_t::null) {
            note_type_error(std::string("json: cannot read ") + kind_name(type) +
                            " into text field \"" + std::string(field_->key) + "\"");
        }
    }

    std::span<const TextField> fields_;
    const TextField* field_ = nullptr;
    bool top_is_object_ = false;
};

class TextArrayReader final : public ValueWalker {
  public:
    using ValueWalker::ValueWalker;

    std::vector<std::string> items;

  private:
    void top_value(nlohmann::json::value_t type) override {
        if (type != nlohmann::json::value_t::array && type != nlohmann::json::value_t::null) {
            note_type_error(std::string("json: cannot read ") + kind_name(type) +
                            " into text list");
        }
    }

    void inner_value(nlohmann::json::value_t type, std::string* text) override {
        if (type == nlohmann::json::value_t::string) {
            items.push_back(std::move(*text));
        } else if (type == nlohmann::json::value_t::null) {
            items.emplace_back();  // null leaves the element empty, as for a text field
        } else {
            items.emplace_back();
            note_type_error(std::string("json: cannot read ") + kind_name(type) +
                            " into text list element");
        }
    }
};

/// Parses the first value of `input` (all of it when `whole`) through `reader`. Fails with the
/// syntax error; type errors are left in the reader.
Status walk(std::string_view input, bool whole, auto&& make_reader, auto&& on_success) {
    size_t start = 0;
    while (start < input.size() && is_white_space(input[start]))
        ++start;
    if (start == input.size())
        return fail("EOF");
    // nlohmann skips a leading byte-order mark; a JSON text must not begin with one.
    if (input.substr(0, 3) == "\xEF\xBB\xBF")
        return fail("json: invalid character byte 0xef");

    std::string repaired = repair_input(input);
    auto reader = make_reader(std::string_view(repaired));
    bool parsed = nlohmann::json::sax_parse(repaired.begin(), repaired.end(), &reader,
                                            nlohmann::json::input_format_t::json, whole);
    if (!parsed)
        return fail(reader.syntax_error());
    return on_success(reader);
}

Status read_record(std::string_view input, std::span<const TextField> fields, bool whole) {
    try {
        return walk(
            input, whole, [&](std::string_view repaired) { return RecordReader(repaired, fields); },
            [](RecordReader& reader) -> Status {
                for (auto& [target, text] : reader.assignments)
                    *target = std::move(text);
                if (reader.type_error())
                    return fail(*reader.type_error());
                return {};
            });
    } catch (const std::exception& error) {
        return fail(std::string("json: ") + error.what());
    }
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
            append_u00(out, c);
        }
        run_start = ++i;
    }
    flush();
    out += '"';
}

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_quoted(out, text);
    return out;
}

std::string write_compact(const nlohmann::json& value) {
    std::string out;
    write_value(out, value);
    return out;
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

Status read_record_stream(std::string_view input, std::span<const TextField> fields) {
    return read_record(input, fields, false);
}

Status read_record_whole(std::string_view input, std::span<const TextField> fields) {
    return read_record(input, fields, true);
}

Result<std::vector<std::string>> read_text_array_stream(std::string_view input) {
    try {
        std::vector<std::string> items;
        Status status = walk(
            input, false, [](std::string_view repaired) { return TextArrayReader(repaired); },
            [&](TextArrayReader& reader) -> Status {
                if (reader.type_error())
                    return fail(*reader.type_error());
                items = std::move(reader.items);
                return {};
            });
        if (!status)
            return std::unexpected(std::move(status.error()));
        return items;
    } catch (const std::exception& error) {
        return fail(std::string("json: ") + error.what());
    }
}

}  // namespace platform::json
