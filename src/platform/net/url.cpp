// URL parsing and printing after Go's net/url, so that error texts and redirect targets come
// out byte for byte as a Go client would write them.
#include "platform/net/url.h"

#include "platform/net/url_masking.h"
#include "platform/text/text.h"

namespace platform::net::url {
namespace {

// The URL component being escaped or unescaped; each allows a different set of raw bytes.
enum class Mode { path, host, zone, user_password, fragment };

bool is_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_hex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned char unhex(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

bool should_escape(unsigned char c, Mode mode) {
    if (is_alnum(c))
        return false;
    if (mode == Mode::host || mode == Mode::zone) {
        // Sub-delimiters, ":" and brackets for host:port and IPv6 literals, and the few
        // characters that a host may not percent-encode.
        switch (c) {
            case '!':
            case '$':
            case '&':
            case '\'':
            case '(':
            case ')':
            case '*':
            case '+':
            case ',':
            case ';':
            case '=':
            case ':':
            case '[':
            case ']':
            case '<':
            case '>':
            case '"':
                return false;
            default:
                break;
        }
    }
    switch (c) {
        case '-':
        case '_':
        case '.':
        case '~':
            return false;
        case '$':
        case '&':
        case '+':
        case ',':
        case '/':
        case ':':
        case ';':
        case '=':
        case '?':
        case '@':
            switch (mode) {
                case Mode::path:
                    return c == '?';
                case Mode::user_password:
                    return c == '@' || c == '/' || c == '?' || c == ':';
                case Mode::fragment:
                    return false;
                default:
                    break;
            }
            break;
        default:
            break;
    }
    return mode != Mode::fragment || (c != '!' && c != '(' && c != ')' && c != '*');
}

Result<std::string> unescape(std::string_view s, Mode mode) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) {
                return fail("invalid URL escape " + platform::text::quote(s.substr(i, 3)));
            }
            unsigned char value =
                static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
            std::string_view escape = s.substr(i, 3);
            // A host may percent-encode only non-ASCII bytes; "%25" starts an IPv6 zone.
            if (mode == Mode::host && unhex(s[i + 1]) < 8 && escape != "%25") {
                return fail("invalid URL escape " + platform::text::quote(escape));
            }
            // RFC 6874 lets a zone percent-encode any byte; non-ASCII ones must stay allowed,
            // since printing a host writes them so.
            if (mode == Mode::zone && escape != "%25" && value != ' ' && value < 0x80 &&
                should_escape(value, Mode::host)) {
                return fail("invalid URL escape " + platform::text::quote(escape));
            }
            out += static_cast<char>(value);
            i += 3;
            continue;
        }
        if ((mode == Mode::host || mode == Mode::zone) && c < 0x80 && should_escape(c, mode)) {
            return fail("invalid character " + platform::text::quote(s.substr(i, 1)) +
                        " in host name");
        }
        out += static_cast<char>(c);
        ++i;
    }
    return out;
}

std::string escape(std::string_view s, Mode mode) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (should_escape(c, mode)) {
            out += '%';
            text::append_hex(out, c, 2, text::HexCase::upper);
        } else {
            out += ch;
        }
    }
    return out;
}

// Whether `s` is already a valid escaping for `mode` (RFC 3986 pchar, plus brackets).
bool valid_encoded(std::string_view s, Mode mode) {
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '!':
            case '$':
            case '&':
            case '\'':
            case '(':
            case ')':
            case '*':
            case '+':
            case ',':
            case ';':
            case '=':
            case ':':
            case '@':
            case '[':
            case ']':
            case '%':
                break;
            default:
                if (should_escape(c, mode))
                    return false;
        }
    }
    return true;
}

bool valid_optional_port(std::string_view port) {
    if (port.empty())
        return true;
    if (port[0] != ':')
        return false;
    for (char c : port.substr(1)) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

bool valid_userinfo(std::string_view s) {
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (is_alnum(c))
            continue;
        switch (c) {
            case '-':
            case '.':
            case '_':
            case ':':
            case '~':
            case '!':
            case '$':
            case '&':
            case '\'':
            case '(':
            case ')':
            case '*':
            case '+':
            case ',':
            case ';':
            case '=':
            case '%':
            case '@':
                continue;
            default:
                return false;
        }
    }
    return true;
}

Result<std::string> parse_host(std::string_view host) {
    if (host.starts_with('[')) {
        size_t close = host.rfind(']');
        if (close == std::string_view::npos)
            return fail("missing ']' in host");
        std::string_view colon_port = host.substr(close + 1);
        if (!valid_optional_port(colon_port))
            return fail("invalid port " + platform::text::quote(colon_port) + " after host");
        // RFC 6874: "%25" introduces a zone, which may use any escape a host name could.
        size_t zone = host.substr(0, close).find("%25");
        if (zone != std::string_view::npos) {
            auto before = unescape(host.substr(0, zone), Mode::host);
            if (!before)
                return before;
            auto zone_part = unescape(host.substr(zone, close - zone), Mode::zone);
            if (!zone_part)
                return zone_part;
            auto after = unescape(host.substr(close), Mode::host);
            if (!after)
                return after;
            return *before + *zone_part + *after;
        }
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        std::string_view colon_port = host.substr(colon);
        if (!valid_optional_port(colon_port))
            return fail("invalid port " + platform::text::quote(colon_port) + " after host");
    }
    return unescape(host, Mode::host);
}

Status parse_authority(std::string_view authority, Url& url) {
    size_t at = authority.rfind('@');
    auto host = parse_host(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host)
        return std::unexpected(host.error());
    url.host = std::move(*host);
    if (at == std::string_view::npos)
        return {};
    std::string_view userinfo = authority.substr(0, at);
    if (!valid_userinfo(userinfo))
        return fail("net/url: invalid userinfo");
    Userinfo user;
    size_t colon = userinfo.find(':');
    auto name = unescape(userinfo.substr(0, colon), Mode::user_password);
    if (!name)
        return std::unexpected(name.error());
    user.username = std::move(*name);
    if (colon != std::string_view::npos) {
        auto password = unescape(userinfo.substr(colon + 1), Mode::user_password);
        // Go quotes the bad escape, which here would show part of the password.
        if (!password)
            return fail("invalid URL escape in password");
        user.password = std::move(*password);
        user.has_password = true;
    }
    url.user = std::move(user);
    return {};
}

Status set_path(Url& url, std::string_view escaped) {
    auto path = unescape(escaped, Mode::path);
    if (!path)
        return std::unexpected(path.error());
    url.path = std::move(*path);
    url.raw_path = escape(url.path, Mode::path) == escaped ? "" : std::string(escaped);
    return {};
}

Status set_fragment(Url& url, std::string_view escaped) {
    auto fragment = unescape(escaped, Mode::fragment);
    if (!fragment)
        return std::unexpected(fragment.error());
    url.fragment = std::move(*fragment);
    url.raw_fragment = escape(url.fragment, Mode::fragment) == escaped ? "" : std::string(escaped);
    return {};
}

std::string escaped_fragment(const Url& url) {
    if (!url.raw_fragment.empty() && valid_encoded(url.raw_fragment, Mode::fragment)) {
        auto decoded = unescape(url.raw_fragment, Mode::fragment);
        if (decoded && *decoded == url.fragment)
            return url.raw_fragment;
    }
    return escape(url.fragment, Mode::fragment);
}

std::string userinfo_string(const Userinfo& user) {
    std::string text = escape(user.username, Mode::user_password);
    if (user.has_password) {
        text += ':';
        text += escape(user.password, Mode::user_password);
    }
    return text;
}

// Everything before the fragment; the fragment itself is handled by parse().
Result<Url> parse_reference(std::string_view raw) {
    for (char c : raw) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return fail("net/url: invalid control character in URL");
        }
    }
    Url url;
    if (raw == "*") {
        url.path = "*";
        return url;
    }
    if (raw.starts_with(':'))
        return fail("missing protocol scheme");
    std::string_view rest = raw;
    if (size_t with_colon = scheme_length(raw); with_colon > 0) {
        url.scheme = text::to_lower(raw.substr(0, with_colon - 1));
        rest = raw.substr(with_colon);
    }
    if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
        url.force_query = true;
        rest.remove_suffix(1);
    } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
        url.raw_query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (!rest.starts_with('/')) {
        if (!url.scheme.empty()) {
            url.opaque = std::string(rest);
            return url;
        }
        // RFC 3986, section 3.3: a relative path's first segment cannot hold a colon.
        if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
            return fail("first path segment in URL cannot contain colon");
        }
    }
    if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
            rest = authority.substr(slash);
            authority = authority.substr(0, slash);
        }
        if (auto parsed = parse_authority(authority, url); !parsed)
            return std::unexpected(parsed.error());
    } else if (!url.scheme.empty() && rest.starts_with('/')) {
        url.omit_host = true;
    }
    if (auto parsed = set_path(url, rest); !parsed)
        return std::unexpected(parsed.error());
    return url;
}

std::string resolve_path(std::string_view base, std::string_view ref) {
    std::string full;
    if (ref.empty()) {
        full = base;
    } else if (ref[0] != '/') {
        size_t slash = base.rfind('/');
        full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
        full += ref;
    } else {
        full = ref;
    }
    if (full.empty())
        return "";

    std::string dst = "/";
    std::string_view remaining = full;
    std::string_view elem;
    bool found = true;
    bool first = true;
    while (found) {
        size_t slash = remaining.find('/');
        found = slash != std::string_view::npos;
        elem = remaining.substr(0, slash);
        remaining = found ? remaining.substr(slash + 1) : std::string_view{};
        if (elem == ".") {
            first = false;
            continue;
        }
        if (elem == "..") {
            size_t last = std::string_view(dst).substr(1).rfind('/');
            dst.resize(last == std::string_view::npos ? 1 : last + 1);
            first = dst.size() == 1;
            continue;
        }
        if (!first)
            dst += '/';
        dst += elem;
        first = false;
    }
    if (elem == "." || elem == "..")
        dst += '/';
    if (dst.size() > 1 && dst[1] == '/')
        return dst.substr(1);
    return dst;
}

}  // namespace

Result<Url> parse(std::string_view text) {
    size_t hash = text.find('#');
    std::string_view before = text.substr(0, hash);
    auto url = parse_reference(before);
    if (!url)
        return std::unexpected(wrap_error(
            "parse " + platform::text::quote(redact_password(before)) + ": ", url.error()));
    if (hash == std::string_view::npos || hash + 1 == text.size())
        return std::move(*url);
    if (auto set = set_fragment(*url, text.substr(hash + 1)); !set)
        return std::unexpected(wrap_error(
            "parse " + platform::text::quote(redact_password(text)) + ": ", set.error()));
    return std::move(*url);
}

std::string escaped_path(const Url& url) {
    if (!url.raw_path.empty() && valid_encoded(url.raw_path, Mode::path)) {
        auto decoded = unescape(url.raw_path, Mode::path);
        if (decoded && *decoded == url.path)
            return url.raw_path;
    }
    if (url.path == "*")
        return "*";
    return escape(url.path, Mode::path);
}

size_t scheme_length(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            continue;
        if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
            continue;
        return c == ':' && i > 0 ? i + 1 : 0;
    }
    return 0;
}

std::string to_string(const Url& url) {
    std::string out;
    if (!url.scheme.empty())
        out += url.scheme + ":";
    if (!url.opaque.empty()) {
        out += url.opaque;
    } else {
        bool no_authority = url.omit_host && url.host.empty() && !url.user;
        const bool writes_authority =
            (!url.scheme.empty() || !url.host.empty() || url.user) && !no_authority;
        if (writes_authority) {
            if (!url.host.empty() || !url.path.empty() || url.user)
                out += "//";
            if (url.user)
                out += userinfo_string(*url.user) + "@";
            out += escape(url.host, Mode::host);
        }
        std::string path = escaped_path(url);
        if (!writes_authority && path.starts_with("//")) {
            // Keeps a re-parse from reading the path as an authority, also in a relative
            // reference.
            out += "%2F";
            path.erase(0, 1);
        }
        if (!path.empty() && path[0] != '/' && !url.host.empty())
            out += '/';
        if (out.empty()) {
            // RFC 3986, section 4.2: "./" keeps a colon in the first segment from reading
            // as a scheme.
            if (std::string_view(path).substr(0, path.find('/')).find(':') != std::string::npos) {
                out += "./";
            }
        }
        out += path;
    }
    if (url.force_query || !url.raw_query.empty())
        out += "?" + url.raw_query;
    if (!url.fragment.empty())
        out += "#" + escaped_fragment(url);
    return out;
}

std::string hostname(const Url& url) {
    std::string_view host = url.host;
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos && valid_optional_port(host.substr(colon))) {
        host = host.substr(0, colon);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return std::string(host);
}

std::string port(const Url& url) {
    std::string_view host = url.host;
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos && valid_optional_port(host.substr(colon))) {
        return std::string(host.substr(colon + 1));
    }
    return "";
}

Url resolve(const Url& base, const Url& reference) {
    Url url = reference;
    if (reference.scheme.empty())
        url.scheme = base.scheme;
    if (!reference.scheme.empty() || !reference.host.empty() || reference.user) {
        (void)set_path(url, resolve_path(escaped_path(reference), ""));
        return url;
    }
    if (!reference.opaque.empty()) {
        url.user.reset();
        url.host.clear();
        url.path.clear();
        return url;
    }
    if (reference.path.empty() && !reference.force_query && reference.raw_query.empty()) {
        url.raw_query = base.raw_query;
        if (reference.fragment.empty()) {
            url.fragment = base.fragment;
            url.raw_fragment = base.raw_fragment;
        }
    }
    if (reference.path.empty() && !base.opaque.empty()) {
        url.opaque = base.opaque;
        url.user.reset();
        url.host.clear();
        url.path.clear();
        return url;
    }
    url.host = base.host;
    url.user = base.user;
    (void)set_path(url, resolve_path(escaped_path(base), escaped_path(reference)));
    return url;
}

void remove_empty_port(Url& url) {
    size_t colon = url.host.rfind(':');
    size_t bracket = url.host.rfind(']');
    bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
    if (has_port && colon + 1 == url.host.size())
        url.host.pop_back();
}

std::string transfer_url(const Url& url) {
    // curl refuses spaces and passes other bytes through; Go sends the query as written, so
    // only what curl would reject, or mangle, is encoded.
    auto encode_unsafe = [](std::string_view text) {
        std::string out;
        for (char ch : text) {
            unsigned char c = static_cast<unsigned char>(ch);
            if (c <= 0x20 || c >= 0x7f) {
                out += '%';
                text::append_hex(out, c, 2, text::HexCase::upper);
            } else {
                out += ch;
            }
        }
        return out;
    };
    // Built by appending only: GCC 12 at -O3 reports a bogus overlap (-Wrestrict) when a literal
    // is joined to a temporary string, as in `temporary + "@"`.
    std::string out = url.scheme;
    out += "://";
    if (url.user) {
        out += userinfo_string(*url.user);
        out += '@';
    }
    for (char c : url.host) {
        // A decoded "%" can only come from an IPv6 zone, which curl expects as "%25".
        if (c == '%')
            out += "%25";
        else
            out += c;
    }
    std::string path = escaped_path(url);
    if (path.empty() || path[0] != '/')
        out += '/';
    out += encode_unsafe(path);
    if (url.force_query || !url.raw_query.empty()) {
        out += '?';
        out += encode_unsafe(url.raw_query);
    }
    return out;
}

}  // namespace platform::net::url
