// Password masking for URLs. It reads the user info the way the parser does, so that what the
// parser would take for a password is what gets hidden, also in texts that never parsed.
#include "platform/net/url_masking.h"

#include "platform/net/url.h"

namespace platform::net::url {
namespace {

// `text` with the password in the authority text[start, end) replaced by "***": the user info
// ends at the last "@", the user name at the first ":" before it.
std::string masked_authority(std::string_view text, size_t start, size_t end) {
    std::string_view authority = text.substr(start, end - start);
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos)
        return std::string(text);
    size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos)
        return std::string(text);
    std::string out(text.substr(0, start + colon + 1));
    out += "***";
    out += text.substr(start + at);
    return out;
}

}  // namespace

std::string redacted(const Url& url) {
    std::string text = to_string(url);
    if (!url.user || !url.user->has_password)
        return text;
    // The user info as to_string escapes it: a URL of nothing else prints as "//" + it + "@".
    Url user_only;
    user_only.user = url.user;
    std::string escaped = to_string(user_only).substr(2);
    if (size_t at = text.find(escaped); at != std::string::npos) {
        text.replace(at, escaped.size(), url.user->username + ":***@");
    }
    return text;
}

std::string redact_password(std::string_view url_text) {
    size_t start = 0;
    size_t colon = scheme_length(url_text);
    if (url_text.substr(colon).starts_with("//"))
        start = colon + 2;
    size_t end = url_text.find_first_of("/?#", start);
    return masked_authority(url_text, start, end == std::string_view::npos ? url_text.size() : end);
}

std::string redact_passwords_in(std::string_view text) {
    std::string out;
    size_t done = 0;
    for (size_t mark = text.find("://"); mark != std::string_view::npos;
         mark = text.find("://", mark + 3)) {
        size_t start = mark + 3;
        size_t end = text.find_first_of("/?#'\" \t\r\n", start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string masked = masked_authority(text.substr(0, end), start, end);
        out += text.substr(done, start - done);
        out += std::string_view(masked).substr(start);
        done = end;
    }
    out += text.substr(done);
    return out;
}

}  // namespace platform::net::url
