// The proxy decision for each request: HTTP_PROXY, HTTPS_PROXY and NO_PROXY read by the rules of
// Go's httpproxy package, once per process.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/net/url.h"

namespace platform::net::http {

/// The three proxy variables as found in the environment.
struct ProxyEnvironment {
    std::string http_proxy;
    std::string https_proxy;
    std::string no_proxy;
};

/// An IP address; IPv4 held as an IPv4-mapped IPv6 address.
struct IpAddress {
    std::array<uint8_t, 16> bytes{};
    bool v4 = false;
};

/// The variables made ready for matching.
struct ProxyRules {
    // The proxy URL, or empty text for none. A variable that holds no proxy address keeps its
    // error instead: the error of every request that would go through that proxy.
    Result<std::string> http_proxy;   // for http requests
    Result<std::string> https_proxy;  // for https requests
    bool bypass_all = false;          // NO_PROXY holds "*"
    struct Address {
        IpAddress ip;
        std::string port;  // empty: any port
    };
    struct Network {
        IpAddress ip;
        int prefix_bits = 0;  // counted on the IPv6 form
    };
    struct Domain {
        std::string suffix;         // always starts with "."
        bool match_itself = false;  // the entry had no leading "."
        std::string port;
    };
    std::vector<Address> addresses;
    std::vector<Network> networks;
    std::vector<Domain> domains;
};

/// Each variable in upper case first, then in lower case; the first non-empty value wins.
ProxyEnvironment read_proxy_environment();

/// Prepares the rules. A proxy value without a usable scheme gets "http://"; a value that
/// does not parse even then becomes the error `invalid proxy address "VALUE": parse error`, its
/// password shown as "***". A NO_PROXY entry that means nothing is ignored.
ProxyRules make_proxy_rules(const ProxyEnvironment& environment);

/// The proxy URL for a request to `target`, or empty text for a direct connection. http URLs
/// use HTTP_PROXY, https URLs HTTPS_PROXY; "localhost" and loopback addresses always go direct.
/// A request that would go through a proxy whose value does not parse fails with its error
/// rather than slip around the proxy.
Result<std::string> proxy_for(const ProxyRules& rules, const url::Url& target);

/// The rules of this process: read from the environment at the first call and kept for the
/// life of the process.
const ProxyRules& process_proxy_rules();

}  // namespace platform::net::http
