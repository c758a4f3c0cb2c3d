// The .env parser and loader. The parser works on bytes, never on a locale: names may hold
// ISO 8859-1 letters, and a value's bytes pass through untouched unless a rule names them.
#include "config/dotenv.h"

#include <cerrno>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/system/environment.h"
#include "platform/system/files.h"

namespace config {
namespace {

using Defined = std::unordered_map<std::string, std::string>;

// References can double a value on every line ("A=$A$A"), so a few kilobytes of text could ask
// for gigabytes. What references insert into the values of one file is capped, far above what
// any file of settings needs; a file past the cap is malformed.
constexpr size_t kMaxReferencedBytes = size_t{1} << 20;

// 0x85 (NEL) and 0xA0 (no-break space) are blanks as single bytes, read as ISO 8859-1.
bool is_blank(char c) {
    switch (static_cast<unsigned char>(c)) {
        case ' ':
        case '\t':
        case '\v':
        case '\f':
        case '\r':
        case 0x85:
        case 0xA0:
            return true;
        default:
            return false;
    }
}

bool is_blank_or_line_feed(char c) {
    return c == '\n' || is_blank(c);
}

bool is_ascii_alnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The upper half of ISO 8859-1 holds no decimal digits; its letters are the two ordinal
// indicators, the micro sign and the accented letters, without the multiplication and
// division signs. Superscripts and fractions are numbers but not digits, so they are out.
bool is_latin1_letter(unsigned char c) {
    return c == 0xAA || c == 0xB5 || c == 0xBA || (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}

bool is_name_byte(char c) {
    return is_ascii_alnum(c) || c == '_' || c == '.' || is_blank(c) ||
           is_latin1_letter(static_cast<unsigned char>(c));
}

bool is_reference_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Trimmed of is_blank's bytes, the Latin-1 blanks (not platform::text::trim_blanks, which takes
// only spaces and tabs).
std::string_view trim_latin1_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string normalise_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out += text[i];
    }
    return out;
}

// Walks the normalised text statement by statement; errors name the place, never the bytes.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : text_(text) {}

    // Skips white space and comments; false at the end of the text.
    bool next_statement() {
        for (;;) {
            while (pos_ < text_.size() && is_blank_or_line_feed(text_[pos_]))
                ++pos_;
            if (pos_ >= text_.size())
                return false;
            if (text_[pos_] != '#')
                return true;
            pos_ = text_.find('\n', pos_);
            if (pos_ == std::string_view::npos)
                pos_ = text_.size();
        }
    }

    // The name of an assignment, reading past the separator and the blanks after it. Empty
    // when the text ends in a bare name, which defines nothing.
    platform::Result<std::optional<std::string>> name() {
        skip_export_prefix();
        size_t start = pos_;
        for (; pos_ < text_.size(); ++pos_) {
            char c = text_[pos_];
            if (c == '=' || c == ':') {
                std::string_view name = text_.substr(start, pos_ - start);
                while (!name.empty() && is_blank(name.back()))
                    name.remove_suffix(1);
                ++pos_;
                while (pos_ < text_.size() && is_blank(text_[pos_]))
                    ++pos_;
                return std::string(name);
            }
            if (c == '\n')
                return error_at(pos_, "a variable name without \"=\" or \":\"");
            if (!is_name_byte(c))
                return error_at(pos_, "a character not allowed in a variable name");
        }
        return std::nullopt;
    }

    // The value that starts at the current position, expanded against `defined`.
    platform::Result<std::string> value(const Defined& defined) {
        if (pos_ < text_.size() && (text_[pos_] == '\'' || text_[pos_] == '"'))
            return quoted_value(defined);
        return unquoted_value(defined);
    }

  private:
    void skip_export_prefix() {
        constexpr std::string_view kExport = "export";
        std::string_view rest = text_.substr(pos_);
        if (!rest.starts_with(kExport) || rest.size() == kExport.size() ||
            !is_blank(rest[kExport.size()]))
            return;
        pos_ += kExport.size();
        while (pos_ < text_.size() && is_blank(text_[pos_]))
            ++pos_;
    }

    platform::Result<std::string> quoted_value(const Defined& defined) {
        char quote = text_[pos_];
        size_t open = pos_;
        for (size_t i = open + 1; i < text_.size(); ++i) {
            if (text_[i] != quote || text_[i - 1] == '\\')
                continue;
            std::string_view inner = text_.substr(open + 1, i - open - 1);
            pos_ = i + 1;
            if (quote == '\'')
                return std::string(inner);
            return expand(drop_escapes(decode_pairs(inner)), defined, open);
        }
        return error_at(open, "a quoted value without its closing quote");
    }

    platform::Result<std::string> unquoted_value(const Defined& defined) {
        const size_t start = pos_;
        size_t end = text_.find_first_of("\n\r", pos_);
        if (end == std::string_view::npos)
            end = text_.size();
        std::string_view line = text_.substr(pos_, end - pos_);
        pos_ = end;
        // The last "#" after a blank starts a comment; one at index 0 cannot follow a blank.
        for (size_t i = line.size(); i-- > 1;) {
            if (line[i] == '#' && is_blank(line[i - 1])) {
                line = line.substr(0, i);
                break;
            }
        }
        return expand(trim_latin1_blanks(line), defined, start);
    }

    // First step of a double-quoted value: backslash n and backslash r become the control
    // characters; every other pair, and a backslash before a line feed, stays as it is.
    static std::string decode_pairs(std::string_view text) {
        std::string out;
        out.reserve(text.size());
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '\\' || i + 1 >= text.size() || text[i + 1] == '\n') {
                out += text[i];
                continue;
            }
            char next = text[++i];
            if (next == 'n') {
                out += '\n';
            } else if (next == 'r') {
                out += '\r';
            } else {
                out += '\\';
                out += next;
            }
        }
        return out;
    }

    // Second step: a backslash stands for the character after it, except before a dollar
    // sign, where it is left for the expansion to read as "no reference here".
    static std::string drop_escapes(std::string_view text) {
        std::string out;
        out.reserve(text.size());
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != '$')
                ++i;
            out += text[i];
        }
        return out;
    }

    // References are $NAME and ${NAME}, either brace optional, NAME of [A-Z0-9_]; only names
    // defined earlier in the same file count. The bytes a reference may span ("(", braces,
    // the name) never hold a backslash or a dollar sign, so scanning on after the dollar sign
    // of a non-reference reads them exactly as literal text.
    platform::Result<std::string> expand(std::string_view text, const Defined& defined,
                                         size_t value_start) {
        std::string out;
        out.reserve(text.size());
        size_t i = 0;
        while (i < text.size()) {
            char c = text[i];
            if (c == '\\' && i + 1 < text.size() && text[i + 1] == '$') {
                out += '$';
                i += 2;
                continue;
            }
            if (c != '$') {
                out += c;
                ++i;
                continue;
            }
            if (i + 1 < text.size() && text[i + 1] == '(') {
                i += 1;  // drops the dollar sign; the parenthesis and what follows stay literal
                continue;
            }
            size_t end = i + 1;
            if (end < text.size() && text[end] == '{')
                ++end;
            size_t name_start = end;
            while (end < text.size() && is_reference_byte(text[end]))
                ++end;
            if (end == name_start) {
                out += '$';
                ++i;
                continue;
            }
            auto found = defined.find(std::string(text.substr(name_start, end - name_start)));
            if (found != defined.end()) {
                referenced_bytes_ += found->second.size();
                if (referenced_bytes_ > kMaxReferencedBytes)
                    return error_at(value_start, "references that insert more than 1 MiB");
                out += found->second;
            }
            if (end < text.size() && text[end] == '}')
                ++end;
            i = end;
        }
        return out;
    }

    std::unexpected<platform::Error> error_at(size_t pos, std::string_view what) const {
        size_t line = 1;
        size_t line_start = 0;
        for (size_t i = 0; i < pos; ++i) {
            if (text_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        return platform::fail("line " + std::to_string(line) + ", column " +
                              std::to_string(pos - line_start + 1) + ": " + std::string(what));
    }

    std::string_view text_;
    size_t pos_ = 0;
    size_t referenced_bytes_ = 0;  // inserted by references into this file's values so far
};

}  // namespace

platform::Result<std::vector<DotenvEntry>> parse_dotenv(std::string_view text) {
    const std::string normalised = normalise_line_ends(text);
    Scanner scanner(normalised);
    std::vector<DotenvEntry> entries;
    Defined defined;
    while (scanner.next_statement()) {
        auto name = scanner.name();
        if (!name)
            return std::unexpected(std::move(name.error()));
        if (!*name)
            break;
        auto value = scanner.value(defined);
        if (!value)
            return std::unexpected(std::move(value.error()));
        defined.insert_or_assign(**name, *value);
        entries.push_back(DotenvEntry{std::move(**name), std::move(*value)});
    }
    return entries;
}

platform::Result<DotenvFile> load_dotenv() {
    return load_dotenv_file(".env");
}

platform::Result<DotenvFile> load_dotenv_file(std::string_view path) {
    // Opened without blocking and refused unless it is a regular file: a FIFO would block the
    // start for good and a device such as /dev/zero would never end.
    auto file = platform::system::open_regular_file(path);
    if (!file) {
        // Only a file that is not there is the ordinary case of no .env; a file that is there
        // but cannot be used says why, since what it holds is then missing from the settings.
        if (file.error().system_code == ENOENT)
            return DotenvFile::missing;
        return std::unexpected(std::move(file.error()));
    }
    // A real settings file is a few hundred bytes; a larger one is refused before it is read,
    // and one that grows while being read is cut off at the limit (a sparse or runaway file
    // would otherwise be held in memory whole).
    if (file->size > kMaxFileBytes) {
        return platform::fail("read " + std::string(path) + ": file larger than " +
                              std::to_string(kMaxFileBytes) + " bytes");
    }
    std::string text;
    text.reserve(file->size);
    if (auto read = platform::system::append_file(file->fd, path, text, kMaxFileBytes); !read)
        return std::unexpected(std::move(read.error()));
    auto entries = parse_dotenv(text);
    if (!entries)
        return std::unexpected(std::move(entries.error()));

    std::unordered_map<std::string, std::string> last_values;
    for (auto& entry : *entries)
        last_values.insert_or_assign(std::move(entry.name), std::move(entry.value));
    // The snapshot comes first: a name is "held" by what the environment had before loading,
    // whatever getenv(3) makes of odd entries such as one without "=".
    std::unordered_set<std::string> held;
    for (auto& name : platform::system::environment_names())
        held.insert(std::move(name));
    for (const auto& [name, value] : last_values) {
        if (!held.contains(name))
            (void)platform::system::set_if_unset(name, value);
    }
    return DotenvFile::loaded;
}

}  // namespace config
