// The identity side of the stand-in: who may sign in, and the bearer tokens handed out.
#include "identity.h"

#include <string.h>

#include <fstream>
#include <iterator>

#include "random.h"

namespace standin {

Secret::~Secret() {
    wipe();
}

Secret::Secret(Secret&& other) noexcept : text_(std::move(other.text_)) {
    other.wipe();
}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        wipe();
        text_ = std::move(other.text_);
        other.wipe();
    }
    return *this;
}

void Secret::wipe() {
    // The whole capacity: a moved-from short string keeps its old bytes in its inline buffer.
    explicit_bzero(text_.data(), text_.capacity());
    text_.clear();
}

namespace {

// Runs over every byte of `attempt` whatever `expected` holds, and never stops early, so the
// time taken tells nothing about how much of the password was right.
bool equal_in_constant_time(std::string_view attempt, std::string_view expected) {
    unsigned diff = attempt.size() == expected.size() ? 0U : 1U;
    for (std::size_t i = 0; i < attempt.size(); ++i) {
        unsigned char other = expected.empty() ? 0 : expected[i % expected.size()];
        diff |= static_cast<unsigned char>(attempt[i]) ^ other;
    }
    return diff == 0;
}

}  // namespace

std::expected<void, std::string> UserTable::add(std::string_view entry) {
    std::size_t colon = entry.find(':');
    if (colon == std::string_view::npos) {
        return std::unexpected("a user must be given as name:password");
    }
    std::string_view name = entry.substr(0, colon);
    if (name.empty()) {
        return std::unexpected("a user name must not be empty");
    }
    Secret password(entry.substr(colon + 1));
    auto found = users_.find(name);
    if (found != users_.end()) {
        found->second = std::move(password);
    } else {
        users_.emplace(std::string(name), std::move(password));
    }
    return {};
}

std::expected<void, std::string> UserTable::load_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected("cannot read users file " + path.string());
    }
    Secret content;
    content.text().assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::unexpected("cannot read users file " + path.string());
    }
    std::string_view rest = content.view();
    for (int number = 1; !rest.empty(); ++number) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (auto added = add(line); !added) {
            return std::unexpected(path.string() + ":" + std::to_string(number) + ": " +
                                   added.error());
        }
    }
    return {};
}

bool UserTable::check(std::string_view name, std::string_view password) const {
    auto found = users_.find(name);
    if (found == users_.end()) {
        // Same work as for a known user, so the time does not tell which names exist.
        volatile bool sink = equal_in_constant_time(password, "not a user, not a password");
        static_cast<void>(sink);
        return false;
    }
    return equal_in_constant_time(password, found->second.view());
}

std::expected<std::string, std::string> TokenStore::issue() {
    auto token = random_hex(32);
    if (!token) {
        return token;
    }
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    std::erase_if(expiry_, [now](const auto& entry) { return entry.second <= now; });
    expiry_.emplace(*token, now + lifetime_);
    return token;
}

bool TokenStore::valid(std::string_view token) const {
    std::lock_guard lock(mutex_);
    auto found = expiry_.find(std::string(token));
    return found != expiry_.end() && std::chrono::steady_clock::now() < found->second;
}

}  // namespace standin
