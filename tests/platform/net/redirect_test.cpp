// The redirect rules without a socket: each row is a reply to one hop and what must follow it.
#include "platform/net/redirect.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using platform::net::http::Hop;

platform::net::url::Url parsed(const std::string& text) {
    auto url = platform::net::url::parse(text);
    EXPECT_TRUE(url) << text;
    return url ? *url : platform::net::url::Url{};
}

Hop hop_to(const std::string& method, const std::string& url, bool with_body = true,
           bool with_authorization = true) {
    Hop hop;
    hop.method = method;
    hop.url = parsed(url);
    hop.with_body = with_body;
    hop.with_authorization = with_authorization;
    return hop;
}

TEST(Redirect, DecidesWhatFollowsEachReply) {
    // What a row expects: no next hop (the reply is the answer), a next hop, or a failure.
    struct Next {
        std::string method;
        std::string url;
        bool with_body;
        bool with_authorization;
        std::string referer;
    };
    struct Failure {
        std::string shown_url;
        std::string message;
    };
    struct Case {
        std::string name;
        std::string first_url;
        Hop hop;
        int requests_made;
        int status;
        std::optional<std::string> location;
        std::optional<Next> next;
        std::optional<Failure> failure;
    };
    const std::string first = "http://api.test/runs";
    const Case cases[] = {
        {"not a redirect", first, hop_to("POST", first), 1, 200, "/elsewhere", {}, {}},
        {"304 is no redirect", first, hop_to("POST", first), 1, 304, "/elsewhere", {}, {}},
        {"no Location", first, hop_to("POST", first), 1, 302, std::nullopt, {}, {}},
        {"empty Location", first, hop_to("POST", first), 1, 302, "", {}, {}},
        {"301 turns POST into GET",
         first,
         hop_to("POST", first),
         1,
         301,
         "/moved",
         Next{"GET", "http://api.test/moved", false, true, first},
         {}},
        {"302 turns PUT into GET",
         first,
         hop_to("PUT", first),
         1,
         302,
         "/moved",
         Next{"GET", "http://api.test/moved", false, true, first},
         {}},
        {"303 turns POST into GET",
         first,
         hop_to("POST", first),
         1,
         303,
         "/moved",
         Next{"GET", "http://api.test/moved", false, true, first},
         {}},
        {"307 repeats method and body",
         first,
         hop_to("PUT", first),
         1,
         307,
         "/again",
         Next{"PUT", "http://api.test/again", true, true, first},
         {}},
        {"308 repeats method and body",
         first,
         hop_to("POST", first),
         1,
         308,
         "/again",
         Next{"POST", "http://api.test/again", true, true, first},
         {}},
        {"a dropped body stays dropped",
         first,
         hop_to("GET", "http://api.test/moved", false),
         2,
         307,
         "/again",
         Next{"GET", "http://api.test/again", false, true, "http://api.test/moved"},
         {}},
        {"subdomain keeps Authorization",
         first,
         hop_to("POST", first),
         1,
         307,
         "http://eu.API.test/x",
         Next{"POST", "http://eu.API.test/x", true, true, first},
         {}},
        {"same host and port keeps Authorization",
         "http://127.0.0.1:8080/a",
         hop_to("POST", "http://127.0.0.1:8080/a"),
         1,
         307,
         "/b",
         Next{"POST", "http://127.0.0.1:8080/b", true, true, "http://127.0.0.1:8080/a"},
         {}},
        {"another port of the first host keeps Authorization",
         first,
         hop_to("POST", first),
         1,
         307,
         "http://api.test:81/x",
         Next{"POST", "http://api.test:81/x", true, true, first},
         {}},
        {"another host drops Authorization",
         first,
         hop_to("POST", first),
         1,
         307,
         "http://other.test/x",
         Next{"POST", "http://other.test/x", true, false, first},
         {}},
        {"a parent domain is another host",
         "http://eu.api.test/runs",
         hop_to("POST", "http://eu.api.test/runs"),
         1,
         307,
         "http://api.test/x",
         Next{"POST", "http://api.test/x", true, false, "http://eu.api.test/runs"},
         {}},
        {"a name merely ending alike is another host",
         first,
         hop_to("POST", first),
         1,
         307,
         "http://notapi.test/x",
         Next{"POST", "http://notapi.test/x", true, false, first},
         {}},
        {"a dropped Authorization stays dropped on the way back",
         first,
         hop_to("POST", "http://other.test/x", true, false),
         2,
         307,
         first,
         Next{"POST", first, true, false, "http://other.test/x"},
         {}},
        {"Referer without user info or fragment",
         first,
         hop_to("POST", "http://u:pw@api.test/runs#f"),
         1,
         307,
         "/next",
         Next{"POST", "http://u:pw@api.test/next", true, true, first},
         {}},
        {"https to https keeps the Referer",
         "https://api.test/a",
         hop_to("POST", "https://api.test/a"),
         1,
         308,
         "https://api.test/b",
         Next{"POST", "https://api.test/b", true, true, "https://api.test/a"},
         {}},
        {"http to https",
         first,
         hop_to("POST", first),
         1,
         308,
         "https://api.test/b",
         Next{"POST", "https://api.test/b", true, true, first},
         {}},
        {"the tenth request may still be made",
         first,
         hop_to("POST", first),
         9,
         307,
         "/10",
         Next{"POST", "http://api.test/10", true, true, first},
         {}},
        {"an eleventh request is not",
         first,
         hop_to("POST", first),
         10,
         307,
         "http://u:pw@api.test/11",
         {},
         Failure{"http://u:***@api.test/11", "stopped after 10 redirects"}},
        {"https to http is refused",
         "https://api.test/a",
         hop_to("POST", "https://api.test/a"),
         1,
         302,
         "http://u:pw@api.test/b",
         {},
         Failure{"http://u:***@api.test/b", "redirect from https to http refused"}},
        {"an unparsable Location names the hop",
         first,
         hop_to("POST", "http://u:pw@api.test/runs"),
         1,
         302,
         "http://u:pw@h/%zz",
         {},
         Failure{"http://u:***@api.test/runs",
                 R"(failed to parse Location header "http://u:***@h/%zz": parse )"
                 R"("http://u:***@h/%zz": invalid URL escape "%zz")"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto step = platform::net::http::next_hop(parsed(c.first_url), c.hop, c.requests_made,
                                                  c.status, c.location);
        if (c.failure) {
            ASSERT_FALSE(step);
            EXPECT_EQ(step.error().shown_url, c.failure->shown_url);
            EXPECT_EQ(step.error().cause.message, c.failure->message);
            continue;
        }
        ASSERT_TRUE(step) << step.error().cause.message;
        if (!c.next) {
            EXPECT_FALSE(step->has_value());
            continue;
        }
        ASSERT_TRUE(step->has_value());
        const Hop& next = **step;
        EXPECT_EQ(next.method, c.next->method);
        EXPECT_EQ(platform::net::url::to_string(next.url), c.next->url);
        EXPECT_EQ(next.with_body, c.next->with_body);
        EXPECT_EQ(next.with_authorization, c.next->with_authorization);
        EXPECT_EQ(next.referer, c.next->referer);
    }
}

TEST(Redirect, TheFirstHopCarriesEverythingWithoutAnEmptyPort) {
    auto request = platform::net::http::new_request("PUT", "http://h:/runs", "body");
    ASSERT_TRUE(request);
    Hop first = platform::net::http::first_hop(*request);
    EXPECT_EQ(first.method, "PUT");
    EXPECT_EQ(platform::net::url::to_string(first.url), "http://h/runs");
    EXPECT_TRUE(first.with_body);
    EXPECT_TRUE(first.with_authorization);
    EXPECT_EQ(first.referer, "");
}

TEST(Redirect, PicksTheCallersHeadersForEachHop) {
    std::vector<platform::net::http::RequestHeader> caller;
    caller.push_back({"Authorization", platform::system::Secret("Bearer t")});
    caller.push_back({"Content-Type", platform::system::Secret("application/json")});
    caller.push_back({"X-Trace", platform::system::Secret("1")});
    auto names_and_values = [](const std::vector<platform::net::http::RequestHeader>& headers) {
        std::vector<std::string> lines;
        for (const auto& header : headers)
            lines.push_back(header.name + ": " + std::string(header.value.view()));
        return lines;
    };
    struct Case {
        bool with_body;
        bool with_authorization;
        std::string referer;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {true,
         true,
         "",
         {"Authorization: Bearer t", "Content-Type: application/json", "X-Trace: 1"}},
        {false,
         true,
         "http://h/a",
         {"Authorization: Bearer t", "X-Trace: 1", "Referer: http://h/a"}},
        {true, false, "", {"Content-Type: application/json", "X-Trace: 1"}},
        {false, false, "http://h/a", {"X-Trace: 1", "Referer: http://h/a"}},
    };
    for (const Case& c : cases) {
        Hop hop = hop_to("POST", "http://h/b", c.with_body, c.with_authorization);
        hop.referer = c.referer;
        EXPECT_EQ(names_and_values(platform::net::http::hop_headers(caller, hop)), c.lines)
            << c.with_body << c.with_authorization << c.referer;
    }

    // A Referer of the caller's gives way to the hop's, in its place.
    caller.insert(caller.begin(), {"referer", platform::system::Secret("http://mine/")});
    Hop hop = hop_to("POST", "http://h/b");
    EXPECT_EQ(names_and_values(platform::net::http::hop_headers(caller, hop)).front(),
              "referer: http://mine/");
    hop.referer = "http://h/a";
    EXPECT_EQ(names_and_values(platform::net::http::hop_headers(caller, hop)).front(),
              "Referer: http://h/a");
}

}  // namespace
