// Reading and writing config.json, the settings file of the interactive sign-in.
#include "config/settings_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "platform/json.h"
#include "platform/output.h"

namespace config {
namespace {

constexpr const char* kFileName = "config.json";

/// Owns one open descriptor and closes it when dropped.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

  private:
    int fd_;
};

/// Every byte of the file until its end or the first read error.
std::string read_all(int fd) {
    std::string content;
    std::array<char, 4096> chunk;
    for (;;) {
        ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return content;
        content.append(chunk.data(), static_cast<size_t>(got));
    }
}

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
    Fd file(::open(kFileName, O_RDONLY | O_CLOEXEC));
    if (!file.valid())
        return creds;
    const platform::json::TextField fields[] = {
        {"username", &creds.Username},    {"organization", &creds.Organization},
        {"project", &creds.Project},      {"repository", &creds.Repository},
        {"user_custom_id", &creds.RunId},
    };
    // A malformed file simply leaves the fields that the reader did not fill.
    (void)platform::json::read_record_stream(read_all(file.get()), fields);
    return creds;
}

void SaveConfig(Credentials creds) {
    std::string text = encodeConfig(creds);
    // O_TRUNC on an existing file keeps its permission bits; only a new file gets 0644.
    Fd file(::open(kFileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.valid())
        return;
    (void)platform::write_all(file.get(), text);
}

std::string encodeConfig(const Credentials& creds) {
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
