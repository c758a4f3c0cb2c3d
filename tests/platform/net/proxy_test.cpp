// The proxy decision: which variable applies, NO_PROXY matching, and the once-per-process read.
#include "platform/net/proxy.h"

#include <gtest/gtest.h>

#include <string>

#include "support/scoped_environment.h"

namespace {

using platform::net::http::ProxyEnvironment;

using EnvironmentGuard = testsupport::ScopedEnvironment;

// Folds three outcomes into one string so that a table can list them: the proxy address, an empty
// string for a direct connection, or "error: " and the message. The rules are built from the given
// values on each call, so the tables do not depend on the variables of the test process.
std::string proxy_for(const ProxyEnvironment& environment, const std::string& target) {
    auto url = platform::net::url::parse(target);
    // An ASSERT cannot be used in a function that returns a value, hence the check followed by an
    // early return. The placeholder equals no expected result, so the calling case fails too.
    EXPECT_TRUE(url) << target;
    if (!url)
        return "<bad url>";
    auto proxy =
        platform::net::http::proxy_for(platform::net::http::make_proxy_rules(environment), *url);
    return proxy ? *proxy : "error: " + proxy.error().message;
}

TEST(Proxy, ChoosesByScheme) {
    struct Case {
        // Filled in the order HTTP proxy, HTTPS proxy, NO_PROXY list.
        ProxyEnvironment environment;
        std::string target;
        std::string proxy;
    };
    const Case cases[] = {
        {{"http://hp:3128", "", ""}, "http://example.com/x", "http://hp:3128"},
        {{"http://hp:3128", "", ""}, "https://example.com/x", ""},
        {{"", "http://sp:3129", ""}, "https://example.com/x", "http://sp:3129"},
        {{"", "http://sp:3129", ""}, "http://example.com/x", ""},
        {{"http://hp:1", "https://sp:2", ""}, "https://example.com/x", "https://sp:2"},
        // A value without a usable scheme is an http proxy.
        {{"hp:3128", "", ""}, "http://example.com/", "http://hp:3128"},
        {{"10.1.1.1:3128", "", ""}, "http://example.com/", "http://10.1.1.1:3128"},
        {{"socks5://sp:1080", "", ""}, "http://example.com/", "socks5://sp:1080"},
        {{"http://u:p@hp:3128", "", ""}, "http://example.com/", "http://u:p@hp:3128"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(proxy_for(c.environment, c.target), c.proxy)
            << c.environment.http_proxy << " | " << c.environment.https_proxy << " | " << c.target;
    }
}

TEST(Proxy, NeverProxiesLocalhostOrLoopback) {
    // Both proxies are set and NO_PROXY is empty, so an empty result can come only from the
    // built-in exception for local targets.
    const ProxyEnvironment environment{"http://hp:3128", "http://sp:3129", ""};
    for (const char* target : {"http://localhost:8080/", "http://LocalHost/", "https://localhost/",
                               "http://127.0.0.1:9/", "http://127.1.2.3/", "http://[::1]:80/",
                               "http://[::ffff:127.0.0.1]/"}) {
        EXPECT_EQ(proxy_for(environment, target), "") << target;
    }
    // Near misses that must still use the proxy: "localhost" as the first label of a longer name,
    // and an address just past the 127 block.
    EXPECT_EQ(proxy_for(environment, "http://localhost.example/"), "http://hp:3128");
    EXPECT_EQ(proxy_for(environment, "http://128.0.0.1/"), "http://hp:3128");
}

// A setting that is no address fails the requests it would carry, and only those; its password
// never shows.
TEST(Proxy, RefusesToGoAroundAProxySettingThatDoesNotParse) {
    struct Case {
        ProxyEnvironment environment;
        std::string target;
        std::string proxy;
    };
    // In "50%off" the "%" is followed by "of", and "o" is no hex digit. The message names only the
    // password as the bad place and does not quote the escape, which would reveal part of it; the
    // "%zz" in a host below is quoted.
    const std::string percent =
        R"(error: invalid proxy address "http://pu:***@hp:3128": parse "http://pu:***@hp:3128": )"
        R"(invalid URL escape in password)";
    // The address appears twice in each message, once from the proxy check and once from the
    // parser, and the password must be masked in both. An address typed without a scheme is
    // reported without one, and its line end is shown as a visible \n. The last five cases show
    // that a bad setting does not make building the rules fail: the error comes up only once the
    // scheme, the local exception and NO_PROXY have left that proxy in use.
    const Case cases[] = {
        {{"http://%zz", "", ""},
         "http://example.com/",
         R"(error: invalid proxy address "http://%zz": parse "http://%zz": invalid URL escape "%zz")"},
        // A "%" typed raw in the password, with or without a scheme.
        {{"http://pu:50%off@hp:3128", "", ""}, "http://example.com/", percent},
        {{"", "http://pu:50%off@hp:3128", ""}, "https://example.com/", percent},
        // A line end left over from a settings file.
        {{"pu:secret@hp:3128\n", "", ""},
         "http://example.com/",
         R"(error: invalid proxy address "pu:***@hp:3128\n": parse "pu:***@hp:3128\n": )"
         R"(net/url: invalid control character in URL)"},
        // Requests that would not use the proxy are not held up by it.
        {{"http://pu:50%off@hp:3128", "", ""}, "https://example.com/", ""},
        {{"http://pu:50%off@hp:3128", "", ""}, "http://127.0.0.1:8080/", ""},
        {{"http://pu:50%off@hp:3128", "", ""}, "http://localhost/", ""},
        {{"http://pu:50%off@hp:3128", "", "example.com"}, "http://example.com/", ""},
        {{"http://pu:50%off@hp:3128", "http://sp:3129", ""},
         "https://example.com/",
         "http://sp:3129"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(proxy_for(c.environment, c.target), c.proxy)
            << c.environment.http_proxy << " | " << c.environment.https_proxy << " | " << c.target;
    }
}

TEST(Proxy, MatchesNoProxyEntries) {
    struct Case {
        std::string no_proxy;
        std::string target;
        // True when the entry should keep the target away from the proxy.
        bool direct;
    };
    const Case cases[] = {
        {"*", "http://anything.example/", true},
        {"a.test,*", "http://anything.example/", true},
        // A name matches itself and its subdomains.
        {"example.com", "http://example.com/", true},
        {"example.com", "http://api.example.com/", true},
        {"example.com", "http://badexample.com/", false},
        // A leading "." or "*." matches subdomains only.
        {".example.com", "http://example.com/", false},
        {".example.com", "http://api.example.com/", true},
        {"*.example.com", "http://api.example.com/", true},
        {"*.example.com", "http://example.com/", false},
        // Letter case and blanks around entries do not matter.
        {" other.test , Example.COM ", "http://EXAMPLE.com/", true},
        // A port limits the entry to that port; the scheme's default port counts.
        {"example.com:8080", "http://example.com:8080/", true},
        {"example.com:8080", "http://example.com/", false},
        {"example.com:443", "https://example.com/", true},
        {"10.0.0.0/8", "http://10.1.2.3/", true},
        {"10.0.0.0/8", "http://11.1.2.3/", false},
        {"2001:db8::/32", "http://[2001:db8::5]/", true},
        {"2001:db8::/32", "http://[2001:db9::5]/", false},
        {"192.168.1.1", "http://192.168.1.1:8080/", true},
        {"192.168.1.1:8080", "http://192.168.1.1/", false},
        {"192.168.1.1:8080", "http://192.168.1.1:8080/", true},
        {"[2001:db8::1]:80", "http://[2001:db8::1]/", true},
        {"2001:db8::1", "http://[2001:db8::1]:9/", true},
        {":80", "http://example.com/", false},
        {"", "http://example.com/", false},
    };
    for (const Case& c : cases) {
        // Both variables hold the same address, so http and https targets can share one expected
        // value and only the NO_PROXY entry decides the result.
        const ProxyEnvironment environment{"http://hp:3128", "http://hp:3128", c.no_proxy};
        EXPECT_EQ(proxy_for(environment, c.target), c.direct ? "" : "http://hp:3128")
            << "NO_PROXY=" << c.no_proxy << " " << c.target;
    }
}

TEST(Proxy, ReadsUpperCaseFirstThenLowerCase) {
    EnvironmentGuard guard;
    guard.set("HTTP_PROXY", "http://upper:1");
    guard.set("http_proxy", "http://lower:1");
    // An empty upper-case value counts as not set, so the lower-case one is used. Were it taken as
    // a setting, https requests would go direct.
    guard.set("HTTPS_PROXY", "");
    guard.set("https_proxy", "http://lower:2");
    guard.set("NO_PROXY", nullptr);
    guard.set("no_proxy", "lower.test");
    ProxyEnvironment environment = platform::net::http::read_proxy_environment();
    EXPECT_EQ(environment.http_proxy, "http://upper:1");
    EXPECT_EQ(environment.https_proxy, "http://lower:2");
    EXPECT_EQ(environment.no_proxy, "lower.test");
}

// Whatever the environment held at the first call (another test may have made it) stays.
TEST(Proxy, ProcessReadsTheEnvironmentOnce) {
    EnvironmentGuard guard;
    const platform::net::http::ProxyRules& first = platform::net::http::process_proxy_rules();
    // Copied before the change because both calls return the same object; comparing it with itself
    // later would prove nothing.
    const std::string first_proxy = first.http_proxy.value_or("");
    guard.set("HTTP_PROXY",
              first_proxy == "http://changed:1" ? "http://other:1" : "http://changed:1");
    const platform::net::http::ProxyRules& again = platform::net::http::process_proxy_rules();
    // The same address rules out a new object, and the value check after it rules out one
    // refreshed in place.
    EXPECT_EQ(&again, &first);
    EXPECT_EQ(again.http_proxy.value_or(""), first_proxy);
}

}  // namespace
