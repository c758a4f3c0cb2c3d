// Reading and writing config.json, the settings file of the interactive sign-in.
#include "config/settings_file.h"

#include <string_view>

#include "platform/system/files.h"
#include "platform/text/json.h"

namespace config {
namespace {

constexpr const char* kFileName = "config.json";
// The file is read in pieces of this size until its first JSON value has ended.
constexpr std::size_t kReadChunk = std::size_t{64} * 1024;

void append_member(std::string& out, std::string_view key, std::string_view value, bool last) {
    out += "  ";
    platform::text::json::append_quoted(out, key);
    out += ": ";
    platform::text::json::append_quoted(out, value);
    out += last ? "\n" : ",\n";
}

}  // namespace

Credentials LoadConfig() {
    Credentials creds;
    // Opened without blocking and refused unless it is a regular file: a FIFO, a device or a
    // folder in its place would hold the first prompt back for good, or never end.
    auto file = platform::system::open_regular_file(kFileName);
    if (!file)
        return creds;
    // Only the first value counts, so reading stops where it ends: whatever follows it, even
    // a gigabyte, is never read.
    std::string text;
    platform::text::json::FirstValueEnd end;
    for (;;) {
        std::size_t start = text.size();
        auto count = platform::system::append_some(file->fd, kFileName, text, kReadChunk);
        // After a failed read only a first value that arrived whole is taken.
        if (!count || *count == 0 || end.feed(std::string_view(text).substr(start)))
            break;
        if (!end.started())
            text.clear();  // white space ahead of the value says nothing
    }
    const platform::text::json::TextField fields[] = {
        {"username", &creds.Username},    {"organization", &creds.Organization},
        {"project", &creds.Project},      {"repository", &creds.Repository},
        {"user_custom_id", &creds.RunId},
    };
    // A malformed file simply leaves the fields that the reader did not fill.
    (void)platform::text::json::read_record_stream(text, fields);
    return creds;
}

void SaveConfig(const Credentials& creds) {
    std::string text = encode_config(creds);
    // Through a new file renamed over the old one, so that a save cut short (a full disk, a
    // file-size limit) leaves the old settings whole. An existing file keeps its permission
    // bits; only a new file gets 0644. A settings file that cannot be written only costs the
    // next sign-in its defaults.
    (void)platform::system::replace_file(kFileName, text, 0644);
}

std::string encode_config(const Credentials& creds) {
    std::string out = "{\n";
    append_member(out, "username", creds.Username, false);
    append_member(out, "organization", creds.Organization, false);
    append_member(out, "project", creds.Project, false);
    append_member(out, "repository", creds.Repository, false);
    append_member(out, "user_custom_id", creds.RunId, true);
    out += '}';
    return out;
}

}  // namespace config
