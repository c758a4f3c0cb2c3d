// Fuzzes the proxy settings and NO_PROXY matching. The input is four lines: HTTP_PROXY,
// HTTPS_PROXY, NO_PROXY and the request's URL.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/net/proxy.h"

namespace {

bool is_plain_host_name(std::string_view host) {
    if (host.empty())
        return false;
    for (char c : host) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.';
        if (!allowed)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::array<std::string, 4> lines;
    for (auto& line : lines) {
        size_t end = rest.find('\n');
        line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    platform::net::http::ProxyEnvironment environment{lines[0], lines[1], lines[2]};
    auto rules = platform::net::http::make_proxy_rules(environment);
    auto target = platform::net::url::parse(lines[3]);
    if (!target)
        return 0;

    auto chosen = platform::net::http::proxy_for(rules, *target);
    if (!chosen) {
        // Only a proxy setting that does not parse may fail a request.
        FUZZ_CHECK(!rules.http_proxy || !rules.https_proxy);
        return 0;
    }
    const std::string& proxy = *chosen;
    FUZZ_CHECK(proxy.empty() || proxy == rules.http_proxy || proxy == rules.https_proxy);
    std::string host = platform::net::url::hostname(*target);
    if (rules.bypass_all || host == "localhost")
        FUZZ_CHECK(proxy.empty());

    // Naming the host in NO_PROXY, alone or with the request's port, makes it go direct.
    if (is_plain_host_name(host)) {
        std::vector<std::string> entries{host};
        if (std::string port = platform::net::url::port(*target); !port.empty())
            entries.push_back(host + ":" + port);
        for (const auto& entry : entries) {
            environment.no_proxy = lines[2] + "," + entry;
            auto bypassed = platform::net::http::make_proxy_rules(environment);
            auto direct = platform::net::http::proxy_for(bypassed, *target);
            FUZZ_CHECK(direct && direct->empty());
        }
    }
    return 0;
}
