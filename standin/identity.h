// The identity side of the stand-in: who may sign in, and the bearer tokens handed out.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace standin {

/// A text that is wiped from memory when it is dropped. Move-only, so no stray copy is left.
class Secret {
  public:
    Secret() = default;
    explicit Secret(std::string_view text) : text_(text) {}
    ~Secret();
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    std::string_view view() const { return text_; }
    /// The buffer itself, for filling it in place.
    std::string& text() { return text_; }

  private:
    void wipe();
    std::string text_;
};

/// The users that may sign in, each with a password.
class UserTable {
  public:
    /// Adds a user from a "name:password" text (the password is everything after the first
    /// colon), replacing a user of the same name. The error never repeats the password.
    std::expected<void, std::string> add(std::string_view entry);
    /// Adds the "name:password" line of each user in the file; blank lines and lines that
    /// start with '#' are skipped. The error names the file and the line number only.
    std::expected<void, std::string> load_file(const std::filesystem::path& path);

    bool empty() const { return users_.empty(); }
    std::size_t size() const { return users_.size(); }

    /// True when `name` is a user whose password is `password`. The password is compared in
    /// time that does not depend on where it differs, also for an unknown user.
    bool check(std::string_view name, std::string_view password) const;

  private:
    std::map<std::string, Secret, std::less<>> users_;
};

/// Opaque bearer tokens that expire a fixed time after they were issued. Thread-safe.
class TokenStore {
  public:
    explicit TokenStore(std::chrono::seconds lifetime) : lifetime_(lifetime) {}

    /// A new token: 32 random bytes as 64 hexadecimal digits. Fails only when the random
    /// source does.
    std::expected<std::string, std::string> issue();
    /// True when `token` was issued here and has not expired yet.
    bool valid(std::string_view token) const;
    std::chrono::seconds lifetime() const { return lifetime_; }

  private:
    std::chrono::seconds lifetime_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> expiry_;
};

}  // namespace standin
