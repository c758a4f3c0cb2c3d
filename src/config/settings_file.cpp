// Reading and writing config.json, the settings file of the interactive sign-in.
#include "config/settings_file.h"

#include <string_view>

#include "platform/files.h"
#include "platform/json.h"

namespace config {
namespace {

constexpr const char* kFileName = "config.json";

void append_member(std::string& out, std::string_view key, std::string_view value, bool last) {
    out += "  ";
    platform::json::append_quoted(out, key);
    out += ": ";
    platform::json::append_quoted(out, value);
    out += last ? "\n" : ",\n";
}

}  // namespace

Credentials LoadConfig() {
    Credentials creds;
    auto file = platform::open_for_reading(kFileName);
    if (!file)
        return creds;
    std::string text;
    // After a failed read only a first value that arrived whole is taken.
    (void)platform::append_file(*file, kFileName, text);
    const platform::json::TextField fields[] = {
        {"username", &creds.Username},    {"organization", &creds.Organization},
        {"project", &creds.Project},      {"repository", &creds.Repository},
        {"user_custom_id", &creds.RunId},
    };
    // A malformed file simply leaves the fields that the reader did not fill.
    (void)platform::json::read_record_stream(text, fields);
    return creds;
}

void SaveConfig(const Credentials& creds) {
    std::string text = encode_config(creds);
    // An existing file keeps its permission bits; only a new file gets 0644. A settings file
    // that cannot be written only costs the next sign-in its defaults.
    (void)platform::write_file(kFileName, text, 0644);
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
