// URL parsing, printing, resolution and quoting, checked against the texts a Go client writes.
#include "platform/net/url.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/net/url_masking.h"
#include "platform/text/text.h"

namespace {

using platform::net::url::parse;

std::string printed(std::string_view text) {
    auto url = parse(text);
    return url ? platform::net::url::to_string(*url) : "error: " + url.error().message;
}

TEST(UrlParse, RejectsWhatGoRejectsWithItsText) {
    struct Case {
        std::string input;
        std::string error;
    };
    const Case cases[] = {
        {"http://h/a\x01", R"(parse "http://h/a\x01": net/url: invalid control character in URL)"},
        {"http://h/\x7f", R"(parse "http://h/\x7f": net/url: invalid control character in URL)"},
        {"http://h/a\nb", R"(parse "http://h/a\nb": net/url: invalid control character in URL)"},
        {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
        {"http://h/a%4", R"(parse "http://h/a%4": invalid URL escape "%4")"},
        {"http://h/a%", R"(parse "http://h/a%": invalid URL escape "%")"},
        {"http://h/x#%zz", R"(parse "http://h/x#%zz": invalid URL escape "%zz")"},
        // The password never shows, not even the part that holds the bad escape.
        {"http://u%zz:p@h/", R"(parse "http://u%zz:***@h/": invalid URL escape "%zz")"},
        {"http://u:p%zz@h/", R"(parse "http://u:***@h/": invalid URL escape in password)"},
        {"http://u:s3cret@h/%zz", R"(parse "http://u:***@h/%zz": invalid URL escape "%zz")"},
        {"http://u:s3c ret@h/", R"(parse "http://u:***@h/": net/url: invalid userinfo)"},
        {"http://u:s3cret@h/#%zz", R"(parse "http://u:***@h/#%zz": invalid URL escape "%zz")"},
        {"http://h%2/", R"(parse "http://h%2/": invalid URL escape "%2")"},
        {"http://h%41/", R"(parse "http://h%41/": invalid URL escape "%41")"},
        {"http://h:abc/x", R"(parse "http://h:abc/x": invalid port ":abc" after host)"},
        {"http://h:8o/x", R"(parse "http://h:8o/x": invalid port ":8o" after host)"},
        {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
        {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
        {":foo", R"(parse ":foo": missing protocol scheme)"},
        {"://h/x", R"(parse "://h/x": missing protocol scheme)"},
        {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
        {"http://us er@h/", R"(parse "http://us er@h/": net/url: invalid userinfo)"},
        {"1http://h/", R"(parse "1http://h/": first path segment in URL cannot contain colon)"},
        // Only the part before "#" is named when that part fails.
        {"http://h/%zz#frag", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
        {"http://h/\"%zz", R"(parse "http://h/\"%zz": invalid URL escape "%zz")"},
    };
    for (const Case& c : cases) {
        auto url = parse(c.input);
        ASSERT_FALSE(url) << c.input;
        EXPECT_EQ(url.error().message, c.error) << c.input;
    }
}

TEST(UrlParse, PrintsBackAsGoDoes) {
    struct Case {
        std::string input;
        std::string output;
    };
    const Case cases[] = {
        {"", ""},
        {"/orgs/a/projects/b/runs", "/orgs/a/projects/b/runs"},
        {"http:///x", "http:///x"},
        {"http:/x", "http:/x"},
        {"HTTP://Example.COM/A", "http://Example.COM/A"},
        {"http://h/a b?q=1 2#f g", "http://h/a%20b?q=1 2#f%20g"},
        {"http://h/caf\xc3\xa9", "http://h/caf%C3%A9"},
        {"http://h/a%2Fb%41", "http://h/a%2Fb%41"},
        {"http://h/a%zz?x=%zz", "error: parse \"http://h/a%zz?x=%zz\": invalid URL escape \"%zz\""},
        {"http://h/a?x=%zz", "http://h/a?x=%zz"},
        {"http://h/?", "http://h/?"},
        {"http://u:p%40ss@h:8080/x", "http://u:p%40ss@h:8080/x"},
        {"http://h:/x", "http://h:/x"},
        {"http://[fe80::1%25en0]:8080/", "http://[fe80::1%25en0]:8080/"},
        {"mailto:a@b", "mailto:a@b"},
        {"localhost:8080", "localhost:8080"},
        {"http://h/a/../b/./c", "http://h/a/../b/./c"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(printed(c.input), c.output) << c.input;
}

// Where Go's printing would not read back (a zone with non-ASCII bytes, a path of a relative
// reference that begins with two slashes), the printed text parses to the same text again.
TEST(UrlParse, PrintedTextReadsBackTheSame) {
    struct Case {
        std::string input;
        std::string output;
    };
    const Case cases[] = {
        {"http://[fe80::1%25\xc3\xa9]:80/", "http://[fe80::1%25%C3%A9]:80/"},
        {"http://[fe80::1%25%C3%A9]:80/", "http://[fe80::1%25%C3%A9]:80/"},
        {"/%2F:\xff", "%2F/:%FF"},
        {"/%2Fh/a b", "%2F/h/a%20b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printed(c.input), c.output) << c.input;
        EXPECT_EQ(printed(c.output), c.output) << c.input;
    }
}

TEST(UrlParse, SplitsHostAndPortAndHidesPasswords) {
    auto url = parse("http://user:s3cret@[::1]:8080/p");
    ASSERT_TRUE(url);
    EXPECT_EQ(platform::net::url::hostname(*url), "::1");
    EXPECT_EQ(platform::net::url::port(*url), "8080");
    EXPECT_EQ(platform::net::url::redacted(*url), "http://user:***@[::1]:8080/p");

    url = parse("http://user@h/p");
    ASSERT_TRUE(url);
    EXPECT_EQ(platform::net::url::hostname(*url), "h");
    EXPECT_EQ(platform::net::url::port(*url), "");
    EXPECT_EQ(platform::net::url::redacted(*url), "http://user@h/p");

    url = parse("http://h:/p");
    ASSERT_TRUE(url);
    platform::net::url::remove_empty_port(*url);
    EXPECT_EQ(platform::net::url::to_string(*url), "http://h/p");
}

TEST(UrlRedact, MasksThePasswordOfUrlsParsedOrNot) {
    struct Case {
        std::string input;
        std::string output;
    };
    const Case one_url[] = {
        {"http://u:s3cret@h:8080/p?q#f", "http://u:***@h:8080/p?q#f"},
        {"http://u:@h/", "http://u:***@h/"},
        {"http://u@h/", "http://u@h/"},
        {"http://h/a:b@c", "http://h/a:b@c"},
        {"//u:s3cret@h/%zz", "//u:***@h/%zz"},
        // The last "@" ends the user info, as when parsed.
        {"http://u:p@ss@h/", "http://u:***@h/"},
        {"http://u:s%zzret@h/", "http://u:***@h/"},
        // Without "//", as proxy settings are often written.
        {"pu:s3cret@proxy:3128", "pu:***@proxy:3128"},
        {"/orgs/a:b@c", "/orgs/a:b@c"},
        {"", ""},
    };
    for (const Case& c : one_url)
        EXPECT_EQ(platform::net::url::redact_password(c.input), c.output) << c.input;

    const Case free_text[] = {
        {"Unsupported proxy syntax in 'http://pu:s3cret@bad!host:3128'",
         "Unsupported proxy syntax in 'http://pu:***@bad!host:3128'"},
        {R"(a http://u:x@h/p and "socks5://v:y@k" end)",
         R"(a http://u:***@h/p and "socks5://v:***@k" end)"},
        {"no user info in http://h:80/a@b here", "no user info in http://h:80/a@b here"},
        {"Could not resolve host: h", "Could not resolve host: h"},
    };
    for (const Case& c : free_text)
        EXPECT_EQ(platform::net::url::redact_passwords_in(c.input), c.output) << c.input;
}

// RFC 3986, section 5.4.
TEST(UrlResolve, FollowsTheRfcExamples) {
    auto base = parse("http://a/b/c/d;p?q");
    ASSERT_TRUE(base);
    struct Case {
        std::string reference;
        std::string result;
    };
    const Case cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {";x", "http://a/b/c/;x"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {"./g/.", "http://a/b/c/g/"},
        {"g/../h", "http://a/b/c/h"},
        {"https://other:8443/x?y", "https://other:8443/x?y"},
    };
    for (const Case& c : cases) {
        auto reference = parse(c.reference);
        ASSERT_TRUE(reference) << c.reference;
        EXPECT_EQ(platform::net::url::to_string(platform::net::url::resolve(*base, *reference)),
                  c.result)
            << c.reference;
    }
}

TEST(UrlTransfer, EncodesWhatCurlRefusesAndDropsTheFragment) {
    struct Case {
        std::string input;
        std::string output;
    };
    const Case cases[] = {
        {"http://h", "http://h/"},
        {"http://h/a b?q=1 2&x=\xc3\xa9", "http://h/a%20b?q=1%202&x=%C3%A9"},
        {"http://u:p@h:8080/x?y#frag", "http://u:p@h:8080/x?y"},
        {"https://h/a/../b", "https://h/a/../b"},
        {"http://h/a%2Fb?x=%zz", "http://h/a%2Fb?x=%zz"},
    };
    for (const Case& c : cases) {
        auto url = parse(c.input);
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(platform::net::url::transfer_url(*url), c.output) << c.input;
    }
}

TEST(UrlQuote, EscapesLikeGo) {
    struct Case {
        std::string input;
        std::string output;
    };
    const Case cases[] = {
        {"", R"("")"},
        {R"(a"b\c)", R"("a\"b\\c")"},
        {"\x01\n\t\x7f", R"("\x01\n\t\x7f")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xff", R"("\xff")"},
        {"\xc2\xa0", R"("\u00a0")"},
        {"\xe2\x80\xa8", R"("\u2028")"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::text::quote(c.input), c.output) << c.input;
}

}  // namespace
