// Proxy selection with Go's httpproxy rules, so that the agent goes through the same proxies
// as any Go tool run in the same environment.
#include "platform/net/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/net/url_masking.h"
#include "platform/text/text.h"

namespace platform::net::http {
namespace {

// A variable set to empty text counts as unset, so an empty HTTP_PROXY still lets http_proxy be
// used.
std::string first_set(const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return value;
    }
    return "";
}

// Trimmed of ASCII white space, the C locale's isspace set.
std::string_view trim_ascii_space(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    size_t begin = text.find_first_not_of(kSpace);
    if (begin == std::string_view::npos)
        return {};
    size_t end = text.find_last_not_of(kSpace);
    return text.substr(begin, end - begin + 1);
}

std::optional<IpAddress> parse_ip(std::string_view text) {
    // inet_pton needs text that ends in a null byte, which a view does not promise.
    std::string copy(text);
    IpAddress ip;
    in_addr v4{};
    if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
        ip.bytes[10] = 0xff;
        ip.bytes[11] = 0xff;
        // s_addr is in network order, so its bytes can be copied as they lie in memory on any
        // host.
        const auto* raw = reinterpret_cast<const uint8_t*>(&v4.s_addr);
        for (int i = 0; i < 4; ++i)
            ip.bytes[12 + i] = raw[i];
        ip.v4 = true;
        return ip;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, copy.c_str(), &v6) == 1) {
        for (int i = 0; i < 16; ++i)
            ip.bytes[i] = v6.s6_addr[i];
        // An IPv4-mapped address is the IPv4 address for every comparison, as in Go.
        static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        ip.v4 = std::equal(kMapped, kMapped + 12, ip.bytes.begin());
        return ip;
    }
    return std::nullopt;
}

// The v4 flag can be left out, because parse_ip sets it exactly when the first 12 bytes have the
// mapped form.
bool same_ip(const IpAddress& a, const IpAddress& b) {
    return a.bytes == b.bytes;
}

bool is_loopback(const IpAddress& ip) {
    if (ip.v4)
        return ip.bytes[12] == 127;
    IpAddress one;
    one.bytes[15] = 1;
    return same_ip(ip, one);
}

bool in_network(const ProxyRules::Network& network, const IpAddress& ip) {
    // An IPv4 network holds only IPv4 addresses and an IPv6 network only IPv6 ones.
    if (network.ip.v4 != ip.v4)
        return false;
    int bits = network.prefix_bits;
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
        if ((network.ip.bytes[i] & mask) != (ip.bytes[i] & mask))
            return false;
    }
    return true;
}

// Returns nothing for text that is not a valid network, and add_entry then goes on to its other
// readings. Address bits beyond the prefix are kept, since in_network masks both sides.
std::optional<ProxyRules::Network> parse_network(std::string_view text) {
    size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    auto ip = parse_ip(text.substr(0, slash));
    auto bits = text::parse_decimal(text.substr(slash + 1));
    if (!ip || !bits || *bits > (ip->v4 ? 32U : 128U))
        return std::nullopt;
    const int prefix = static_cast<int>(*bits);
    return ProxyRules::Network{*ip, ip->v4 ? prefix + 96 : prefix};
}

// net.SplitHostPort: "host:port" or "[v6]:port"; fails without a port.
std::optional<std::pair<std::string_view, std::string_view>> split_host_port(
    std::string_view text) {
    // Both views point into the caller's text and are valid only as long as it is.
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // A bare IPv6 address such as ::1 ends here instead of losing its last group as a port;
        // add_entry then reads it whole as an address.
        if (host.find(':') != std::string_view::npos)
            return std::nullopt;
    }
    if (host.find_first_of("[]") != std::string_view::npos ||
        port.find_first_of("[]:") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::pair{host, port};
}

// Empty text is a success that means no proxy, distinct from the error of a malformed value.
Result<std::string> parse_proxy(const std::string& value) {
    if (value.empty())
        return "";
    auto parsed = url::parse(value);
    bool usable = parsed && (parsed->scheme == "http" || parsed->scheme == "https" ||
                             parsed->scheme == "socks5");
    if (!usable) {
        // "host:port" and other bare forms mean an http proxy.
        if (auto with_scheme = url::parse("http://" + value))
            return url::to_string(*with_scheme);
    }
    // Reached when neither reading gave an http URL. The error reported is that of the value as
    // written, not of the one with the added scheme; a value that did parse is returned with the
    // scheme it has.
    if (!parsed) {
        return std::unexpected(
            wrap_error("invalid proxy address " + text::quote(url::redact_password(value)) + ": ",
                       parsed.error()));
    }
    return url::to_string(*parsed);
}

// NO_PROXY, localhost and loopback addresses.
bool goes_direct(const ProxyRules& rules, const url::Url& target) {
    std::string host = url::hostname(target);
    std::string port = url::port(target);
    if (port.empty())
        port = target.scheme == "https" ? "443" : "80";
    if (text::to_lower(host) == "localhost")
        return true;
    // Loopback is decided before any rule is read, so it holds with an empty NO_PROXY too.
    auto ip = parse_ip(host);
    if (ip && is_loopback(*ip))
        return true;
    if (rules.bypass_all)
        return true;

    host = text::to_lower(trim_ascii_space(host));
    // An entry without a port matches every port; otherwise the port texts must be equal.
    auto port_matches = [&](const std::string& wanted) { return wanted.empty() || wanted == port; };
    if (ip) {
        for (const auto& network : rules.networks) {
            if (in_network(network, *ip))
                return true;
        }
        for (const auto& address : rules.addresses) {
            if (same_ip(address.ip, *ip) && port_matches(address.port))
                return true;
        }
    }
    for (const auto& domain : rules.domains) {
        bool matches = host.ends_with(domain.suffix) ||
                       (domain.match_itself && host == std::string_view(domain.suffix).substr(1));
        if (matches && port_matches(domain.port))
            return true;
    }
    return false;
}

}  // namespace

ProxyEnvironment read_proxy_environment() {
    return {first_set("HTTP_PROXY", "http_proxy"), first_set("HTTPS_PROXY", "https_proxy"),
            first_set("NO_PROXY", "no_proxy")};
}

// A malformed proxy value does not stop this function; its error is stored and surfaces in
// proxy_for.
ProxyRules make_proxy_rules(const ProxyEnvironment& environment) {
    ProxyRules rules;
    rules.http_proxy = parse_proxy(environment.http_proxy);
    rules.https_proxy = parse_proxy(environment.https_proxy);

    // The readings go from narrow to broad: network, then host with optional port, then address,
    // and whatever is left is a domain. The entry arrives trimmed, lower-cased and not empty.
    auto add_entry = [&rules](std::string_view entry) {
        if (auto network = parse_network(entry)) {
            rules.networks.push_back(*network);
            return;
        }
        std::string_view host = entry;
        std::string_view port;
        if (auto split = split_host_port(entry)) {
            if (split->first.empty())
                return;  // ":80" names no host
            std::tie(host, port) = *split;
        }
        if (auto ip = parse_ip(host)) {
            rules.addresses.push_back({*ip, std::string(port)});
            return;
        }
        // "*.example.com" becomes ".example.com", which matches subdomains but not example.com
        // itself.
        if (host.starts_with("*."))
            host.remove_prefix(1);
        ProxyRules::Domain domain;
        // host has at least one character here: the entry is not empty, an empty host before a
        // port has returned, and removing "*" leaves the dot.
        domain.match_itself = host[0] != '.';
        if (domain.match_itself)
            domain.suffix = '.';
        domain.suffix += host;
        domain.port = std::string(port);
        rules.domains.push_back(std::move(domain));
    };

    std::string_view rest = environment.no_proxy;
    // The piece after the last comma is handled before the loop ends, and empty pieces, as in
    // "a,,b", are skipped.
    for (bool more = true; more;) {
        size_t comma = rest.find(',');
        more = comma != std::string_view::npos;
        std::string entry = text::to_lower(trim_ascii_space(rest.substr(0, comma)));
        rest = more ? rest.substr(comma + 1) : std::string_view{};
        if (entry.empty())
            continue;
        // Only an entry that is exactly "*" counts. Later entries need no reading, since
        // goes_direct tests bypass_all before the lists.
        if (entry == "*") {
            rules.bypass_all = true;
            break;
        }
        add_entry(entry);
    }
    return rules;
}

Result<std::string> proxy_for(const ProxyRules& rules, const url::Url& target) {
    const Result<std::string>* proxy = nullptr;
    if (target.scheme == "https")
        proxy = &rules.https_proxy;
    else if (target.scheme == "http")
        proxy = &rules.http_proxy;
    // A scheme other than http and https has no proxy and goes direct. A stored error is not the
    // same as empty text, so it passes on to the next test.
    if (proxy == nullptr || (*proxy && proxy->value().empty()))
        return "";
    // This comes before the proxy result is returned, so a target that goes direct succeeds even
    // when the proxy value is malformed.
    if (goes_direct(rules, target))
        return "";
    return *proxy;
}

const ProxyRules& process_proxy_rules() {
    // Made once, by whichever thread asks first; every later request reads the same rules.
    static const ProxyRules rules = make_proxy_rules(read_proxy_environment());
    return rules;
}

}  // namespace platform::net::http
