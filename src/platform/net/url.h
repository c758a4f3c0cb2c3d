// URL parsing, printing and reference resolution with the rules of Go's net/url, whose texts
// the agent's errors, redirects and Referer headers reproduce.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::net::url {

struct Userinfo {
    std::string username;  // decoded
    std::string password;  // decoded
    bool has_password = false;
};

/// A parsed URL or URL reference. Path and fragment are held decoded; the raw_ fields keep
/// the original spelling when it differs from the default escaping.
struct Url {
    std::string scheme;  // lower case
    std::string opaque;  // "scheme:opaque" URLs (no slash after the colon)
    std::optional<Userinfo> user;
    std::string host;  // "name" or "name:port", decoded
    std::string path;
    std::string raw_path;
    bool omit_host = false;    // "scheme:/path", no authority at all
    bool force_query = false;  // a "?" with nothing after it
    std::string raw_query;     // as written, never decoded
    std::string fragment;
    std::string raw_fragment;
};

/// Parses `text` as a URL or a relative reference. A failure reads `parse "TEXT": reason`,
/// for instance `parse "http://h/%zz": invalid URL escape "%zz"`, with a password in TEXT shown
/// as "***" and never quoted in the reason. The query is not checked.
Result<Url> parse(std::string_view text);

/// The length of a leading "scheme:" in `text` (colon included), or 0: a letter, then letters,
/// digits, "+", "-" or ".", then the colon.
std::size_t scheme_length(std::string_view text);

/// The URL as text, with the path, user info and fragment escaped as needed.
std::string to_string(const Url& url);

/// The escaped path: the original spelling when it is a valid one, else the default escaping.
std::string escaped_path(const Url& url);

/// The host without port; the brackets of an IPv6 literal removed.
std::string hostname(const Url& url);

/// The port digits after the host, or empty text.
std::string port(const Url& url);

/// Resolves `reference` against the absolute URL `base` (RFC 3986, section 5.2).
Url resolve(const Url& base, const Url& reference);

/// Removes a trailing ":" without digits from the host ("h:" becomes "h").
void remove_empty_port(Url& url);

/// The absolute URL for libcurl: no fragment, and every byte that curl would refuse in the path
/// or query (a space, a non-ASCII byte...) percent-encoded.
std::string transfer_url(const Url& url);

}  // namespace platform::net::url
