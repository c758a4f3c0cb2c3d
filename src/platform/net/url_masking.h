// Passwords in URLs shown as "***": in parsed URLs, in URL texts and in free text, so that no
// error, log line or redirect message of the agent carries one.
#pragma once

#include <string>
#include <string_view>

#include "platform/net/url.h"

namespace platform::net::url {

/// to_string with a password in the user info replaced by "***" (user:***@host).
std::string redacted(const Url& url);

/// One URL as text, parsed or not, with the password of its user info replaced by "***", as
/// redacted() shows a parsed URL. The user info is read as parse() reads it: between "//" and
/// the first "/", "?" or "#"; a text that does not begin with "scheme://" or "//" is read from
/// its start, as a proxy setting like "user:password@host:3128" is meant.
std::string redact_password(std::string_view url_text);

/// Free text, a library's error message for instance, with the password of every
/// "scheme://user:password@host" in it replaced by "***". Such a URL also ends at a blank or a
/// quote.
std::string redact_passwords_in(std::string_view text);

}  // namespace platform::net::url
