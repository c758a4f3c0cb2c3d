// The HTTP client against the recording server: request bytes, redirects, errors and replies.
#include "platform/net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "platform/net/proxy.h"
#include "platform/system/fd.h"
#include "support/recording_server.h"
#include "support/scoped_environment.h"

namespace {

using platform::net::http::Request;
using platform::net::http::Response;
using testsupport::RecordedRequest;
using testsupport::RecordingServer;
using testsupport::ScriptedReply;

// Requests made here go direct, whatever proxy the machine has configured, unless a test
// names its own.
class HttpClient : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name :
             {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
            environment_.set(name, nullptr);
        }
        proxies_ =
            platform::net::http::make_proxy_rules(platform::net::http::read_proxy_environment());
    }

    platform::Result<Response> send(const Request& request) const {
        return platform::net::http::send(request, proxies_);
    }

    static Request request(const std::string& method, const std::string& url,
                           std::string body = "") {
        auto built = platform::net::http::new_request(method, url, std::move(body));
        EXPECT_TRUE(built) << built.error().message;
        return built ? std::move(*built) : Request{};
    }

    static ScriptedReply reply(int status, std::string body = "",
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
        ScriptedReply r;
        r.status = status;
        r.body = std::move(body);
        r.headers = std::move(headers);
        return r;
    }

    static ScriptedReply redirect(int status, const std::string& location) {
        return reply(status, "moved", {{"Location", location}});
    }

    static std::set<std::string> header_names(const RecordedRequest& recorded) {
        std::set<std::string> names;
        for (const auto& [name, value] : recorded.headers)
            names.insert(name);
        return names;
    }

    // A port on 127.0.0.1 that refuses connections: bound, so that no other test can take it
    // while it is in use, but never listening.
    struct RefusingPort {
        platform::system::Fd socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        int port = 0;

        RefusingPort() {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address),
                      0);
            EXPECT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length),
                      0);
            port = ntohs(address.sin_port);
        }
    };

    testsupport::ScopedEnvironment environment_;
    platform::net::http::ProxyRules proxies_;
    RecordingServer server_;
};

TEST_F(HttpClient, SendsOnlyItsOwnHeadersBesideTheCallers) {
    server_.add_reply(reply(200, "first"));
    server_.add_reply(reply(201, "second"));

    auto response = send(request("POST", server_.url("/runs"), "{\"a\" : 1}"));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "first");
    EXPECT_FALSE(response->body_error);

    Request with_headers = request("POST", server_.url("/token"), "a=b");
    platform::net::http::set_header(with_headers, "content-type",
                                    "application/x-www-form-urlencoded");
    platform::net::http::set_header(with_headers, "Authorization", "Bearer t0");
    platform::net::http::set_header(with_headers, "AUTHORIZATION", "Bearer t1");
    response = send(with_headers);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 201);

    auto recorded = server_.requests();
    ASSERT_EQ(recorded.size(), 2u);
    const RecordedRequest& plain = recorded[0];
    EXPECT_EQ(plain.method, "POST");
    EXPECT_EQ(plain.target, "/runs");
    EXPECT_EQ(plain.version, "HTTP/1.1");
    EXPECT_EQ(plain.body, "{\"a\" : 1}");
    EXPECT_EQ(header_names(plain),
              (std::set<std::string>{"Host", "User-Agent", "Accept-Encoding", "Content-Length"}))
        << plain.raw_head;
    EXPECT_EQ(plain.header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
    EXPECT_EQ(plain.header("User-Agent"), "dravelAgent/" DRAVEL_VERSION);
    EXPECT_EQ(plain.header("Accept-Encoding"), "gzip");
    EXPECT_EQ(plain.header("Content-Length"), "9");

    const RecordedRequest& form = recorded[1];
    EXPECT_EQ(form.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(form.header("Authorization"), "Bearer t1");
    EXPECT_EQ(form.raw_head.find("Authorization: Bearer t0"), std::string::npos);
    EXPECT_EQ(form.body, "a=b");
}

TEST_F(HttpClient, DeclaresTheLengthOfEveryBody) {
    struct Case {
        std::string method;
        std::string body;
        std::string content_length;
    };
    const Case cases[] = {
        {"PUT", "{\"status\": \"CLOSED\"}", "20"},
        {"POST", "", "0"},
        {"PUT", "", "0"},
    };
    for (const Case& c : cases) {
        server_.add_reply(reply(200));
        auto response = send(request(c.method, server_.url("/r"), c.body));
        ASSERT_TRUE(response) << response.error().message;
    }
    auto recorded = server_.requests();
    ASSERT_EQ(recorded.size(), std::size(cases));
    for (size_t i = 0; i < recorded.size(); ++i) {
        EXPECT_EQ(recorded[i].method, cases[i].method);
        EXPECT_EQ(recorded[i].body, cases[i].body);
        EXPECT_EQ(recorded[i].header("Content-Length"), cases[i].content_length)
            << recorded[i].raw_head;
        EXPECT_FALSE(recorded[i].header("Content-Type")) << recorded[i].raw_head;
    }
}

TEST_F(HttpClient, PercentEncodesWhatGoSendsButCurlRefuses) {
    server_.add_reply(reply(200));
    auto response =
        send(request("POST", server_.url("/a b/caf\xc3\xa9/../x?q=1 2&v=\xc3\xa9#frag")));
    ASSERT_TRUE(response) << response.error().message;
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].target, "/a%20b/caf%C3%A9/../x?q=1%202&v=%C3%A9");
}

TEST_F(HttpClient, UnpacksGzipReplies) {
    ScriptedReply packed = reply(200, std::string(5000, 'z') + "end");
    packed.gzip = true;
    server_.add_reply(packed);
    auto response = send(request("POST", server_.url("/")));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, std::string(5000, 'z') + "end");
    EXPECT_FALSE(response->body_error);
    EXPECT_FALSE(response->header("Content-Encoding"));
    EXPECT_FALSE(response->header("Content-Length"));
}

TEST_F(HttpClient, ReturnsTheHeadersOfTheFinalReplyOnly) {
    ScriptedReply final_reply = reply(200, "done", {{"X-Final", "yes"}, {"x-lower", "v"}});
    final_reply.informational = {103};
    server_.add_reply(final_reply);
    auto response = send(request("POST", server_.url("/")));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("x-final"), "yes");
    EXPECT_EQ(response->header("X-Lower"), "v");
    EXPECT_EQ(response->body, "done");
}

TEST_F(HttpClient, ReusesOneConnectionForConsecutiveRequests) {
    server_.add_reply(reply(200, "one"));
    server_.add_reply(reply(200, "two"));
    ASSERT_TRUE(send(request("POST", server_.url("/a"), "x")));
    ASSERT_TRUE(send(request("PUT", server_.url("/b"), "y")));
    EXPECT_EQ(server_.connections_accepted(), 1);
}

TEST_F(HttpClient, FollowsRedirectsLikeGo) {
    struct Case {
        int status;
        std::string method;
        std::string next_method;
        bool keeps_body;
    };
    const Case cases[] = {
        {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false},
        {301, "PUT", "GET", false},  {302, "PUT", "GET", false},  {303, "PUT", "GET", false},
        {307, "POST", "POST", true}, {308, "PUT", "PUT", true},   {307, "PUT", "PUT", true},
        {308, "POST", "POST", true},
    };
    for (const Case& c : cases) {
        RecordingServer server;
        server.add_reply(redirect(c.status, "/next?after=" + std::to_string(c.status)));
        server.add_reply(reply(200, "landed"));
        Request sent = request(c.method, server.url("/start"), "payload");
        platform::net::http::set_header(sent, "Content-Type", "text/plain");
        platform::net::http::set_header(sent, "X-Trace", "t");
        auto response = send(sent);
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "landed");

        auto recorded = server.requests();
        ASSERT_EQ(recorded.size(), 2u) << c.status << " " << c.method;
        const RecordedRequest& next = recorded[1];
        std::string label = std::to_string(c.status) + " " + c.method;
        EXPECT_EQ(next.method, c.next_method) << label;
        EXPECT_EQ(next.target, "/next?after=" + std::to_string(c.status)) << label;
        EXPECT_EQ(next.header("X-Trace"), "t") << label;
        EXPECT_EQ(next.header("Referer"), server.url("/start")) << label;
        if (c.keeps_body) {
            EXPECT_EQ(next.body, "payload") << label;
            EXPECT_EQ(next.header("Content-Length"), "7") << label;
            EXPECT_EQ(next.header("Content-Type"), "text/plain") << label;
        } else {
            EXPECT_EQ(next.body, "") << label;
            EXPECT_FALSE(next.header("Content-Length")) << label;
            EXPECT_FALSE(next.header("Content-Type")) << label;
        }
    }
}

TEST_F(HttpClient, ReturnsRedirectsItDoesNotFollow) {
    server_.add_reply(reply(302, "no location"));
    server_.add_reply(reply(300, "choices", {{"Location", "/elsewhere"}}));
    server_.add_reply(reply(304, "", {{"Location", "/elsewhere"}}));
    for (int expected : {302, 300, 304}) {
        auto response = send(request("POST", server_.url("/x"), "b"));
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->status, expected);
    }
    EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(HttpClient, KeepsTheBodyDroppedOnceItWasDropped) {
    server_.add_reply(redirect(302, "/get"));
    server_.add_reply(redirect(307, "/still-get"));
    server_.add_reply(reply(200));
    ASSERT_TRUE(send(request("POST", server_.url("/post"), "payload")));
    auto recorded = server_.requests();
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[2].method, "GET");
    EXPECT_EQ(recorded[2].body, "");
    EXPECT_FALSE(recorded[2].header("Content-Length"));
}

TEST_F(HttpClient, StopsBeforeTheEleventhRequest) {
    int hops = 0;
    server_.set_handler([&hops](const RecordedRequest&) {
        ++hops;
        return redirect(302, "/r" + std::to_string(hops));
    });
    auto response = send(request("POST", server_.url("/r0"), "b"));
    ASSERT_FALSE(response);
    // Go names the original method and the Location exactly as the server sent it.
    EXPECT_EQ(response.error().message, "Post \"/r10\": stopped after 10 redirects");
    EXPECT_EQ(server_.requests().size(), 10u);
}

TEST_F(HttpClient, AllowsTenRequestsInAll) {
    int hops = 0;
    server_.set_handler([&hops, this](const RecordedRequest&) {
        ++hops;
        return hops < 10 ? redirect(307, server_.url("/r" + std::to_string(hops)))
                         : reply(200, "ok");
    });
    auto response = send(request("PUT", server_.url("/r0"), "b"));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "ok");
    EXPECT_EQ(server_.requests().size(), 10u);
}

TEST_F(HttpClient, DropsAuthorizationFromTheFirstHopToAnotherHostOnwards) {
    const std::string port = std::to_string(server_.port());
    server_.set_handler([&port](const RecordedRequest& recorded) {
        if (recorded.target == "/a")
            return redirect(307, "http://localhost:" + port + "/b");
        if (recorded.target == "/b")
            return redirect(302, "http://127.0.0.1:" + port + "/c");
        if (recorded.target == "/c")
            return redirect(302, "/d");
        return reply(200);
    });
    Request sent = request("POST", server_.url("/a"), "b");
    platform::net::http::set_header(sent, "Authorization", "Bearer secret");
    platform::net::http::set_header(sent, "X-Trace", "t");
    ASSERT_TRUE(send(sent));
    auto recorded = server_.requests();
    ASSERT_EQ(recorded.size(), 4u);
    EXPECT_EQ(recorded[0].header("Authorization"), "Bearer secret");
    for (size_t i = 1; i < recorded.size(); ++i) {
        EXPECT_FALSE(recorded[i].header("Authorization")) << recorded[i].target;
        EXPECT_EQ(recorded[i].header("X-Trace"), "t") << recorded[i].target;
    }
}

TEST_F(HttpClient, KeepsAuthorizationOnTheSameHost) {
    server_.add_reply(redirect(308, server_.url("/b")));
    server_.add_reply(redirect(302, "http://127.0.0.1:" + std::to_string(server_.port()) + "/c"));
    server_.add_reply(reply(200));
    Request sent = request("PUT", server_.url("/a"), "b");
    platform::net::http::set_header(sent, "Authorization", "Bearer secret");
    ASSERT_TRUE(send(sent));
    auto recorded = server_.requests();
    ASSERT_EQ(recorded.size(), 3u);
    for (const RecordedRequest& r : recorded) {
        EXPECT_EQ(r.header("Authorization"), "Bearer secret") << r.target;
    }
}

TEST_F(HttpClient, SendsTheRefererWithoutUserInfoOrFragment) {
    server_.add_reply(redirect(302, "/b"));
    server_.add_reply(reply(200));
    const std::string from =
        "http://user:pw@127.0.0.1:" + std::to_string(server_.port()) + "/a?x=1#top";
    ASSERT_TRUE(send(request("POST", from)));
    auto recorded = server_.requests();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_FALSE(recorded[0].header("Referer"));
    EXPECT_EQ(recorded[1].header("Referer"), server_.url("/a?x=1"));
    // The user info of the first URL still signs in on the hop, as Go does.
    EXPECT_EQ(recorded[1].header("Authorization"), "Basic dXNlcjpwdw==");
}

TEST_F(HttpClient, NamesTheRequestInEveryFailure) {
    const RefusingPort refusing;
    const std::string refused = "127.0.0.1:" + std::to_string(refusing.port);
    struct Case {
        std::string method;
        std::string url;
        std::string error_prefix;
    };
    const Case cases[] = {
        {"POST", "", R"(Post "": unsupported protocol scheme "")"},
        {"POST", "/orgs/a/projects/b/runs",
         R"(Post "/orgs/a/projects/b/runs": unsupported protocol scheme "")"},
        {"POST", "http:///x", R"(Post "http:///x": http: no Host in request URL)"},
        {"PUT", "ftp://h/x", R"(Put "ftp://h/x": unsupported protocol scheme "ftp")"},
        {"PUT", "localhost:8080/x",
         R"(Put "localhost:8080/x": unsupported protocol scheme "localhost")"},
        {"POST", "http://" + refused + "/x", "Post \"http://" + refused + "/x\": "},
        {"POST", "http://user:secret@" + refused + "/x",
         "Post \"http://user:***@" + refused + "/x\": "},
        {"POST", "http://" + refused + "/a?q=\"b\"",
         "Post \"http://" + refused + "/a?q=\\\"b\\\"\": "},
    };
    for (const Case& c : cases) {
        auto response = send(request(c.method, c.url, "body"));
        ASSERT_FALSE(response) << c.url;
        const std::string& message = response.error().message;
        // A prefix ending in ": " is followed by curl's cause; any other is the whole message.
        if (c.error_prefix.ends_with(": ")) {
            EXPECT_TRUE(message.starts_with(c.error_prefix)) << message;
            EXPECT_GT(message.size(), c.error_prefix.size()) << message;
        } else {
            EXPECT_EQ(message, c.error_prefix);
        }
        EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    }
}

TEST_F(HttpClient, RefusesHeaderValuesThatWouldSplitTheRequest) {
    Request sent = request("POST", server_.url("/"));
    platform::net::http::set_header(sent, "Authorization", "Bearer a\r\nX-Evil: 1");
    auto response = send(sent);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message, "Post \"" + server_.url("/") +
                                            "\": net/http: invalid header field value for "
                                            "\"Authorization\"");
    EXPECT_EQ(server_.connections_accepted(), 0);
}

TEST_F(HttpClient, ReportsAnUnparsableLocation) {
    server_.add_reply(redirect(302, "/%zz"));
    auto response = send(request("POST", server_.url("/a"), "b"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message,
              "Post \"" + server_.url("/a") +
                  "\": failed to parse Location header \"/%zz\": parse \"/%zz\": invalid URL "
                  "escape \"%zz\"");
}

TEST_F(HttpClient, HandsOverWhatArrivedWhenTheBodyBreaksOff) {
    ScriptedReply cut = reply(200, "0123456789");
    cut.drop_mid_body = true;
    server_.add_reply(cut);
    auto response = send(request("POST", server_.url("/")));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "01234");
    ASSERT_TRUE(response->body_error);
    // Named like every other transfer error.
    EXPECT_TRUE(response->body_error->message.starts_with("Post \"" + server_.url("/") + "\": "))
        << response->body_error->message;
    EXPECT_GT(response->body_error->message.size(), server_.url("/").size() + 8);
    EXPECT_FALSE(response->body_too_long);

    server_.add_reply(reply(200, "not gzip at all", {{"Content-Encoding", "gzip"}}));
    response = send(request("POST", server_.url("/")));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(response->body_error);
}

TEST_F(HttpClient, KeepsTheFirstMebibyteOfALongerBodyAndSaysSo) {
    using platform::net::http::kMaxReplyBody;
    const std::string filler(std::size_t{64} * 1024, 'x');
    const auto bomb = testsupport::endless_gzip('z');
    struct Case {
        std::string name;
        ScriptedReply reply;
        char byte;
    };
    ScriptedReply endless = reply(200, "[");
    endless.repeat_without_end = filler;
    ScriptedReply announced = reply(500, "", {{"Content-Length", "1073741824"}});
    announced.repeat_without_end = filler;
    ScriptedReply gzip_bomb = reply(200, bomb.head, {{"Content-Encoding", "gzip"}});
    gzip_bomb.repeat_without_end = bomb.block;
    ScriptedReply one_more = reply(200, std::string(kMaxReplyBody + 1, 'x'));
    const Case cases[] = {
        {"endless", endless, 'x'},
        {"1 GiB announced", announced, 'x'},
        {"gzip bomb", gzip_bomb, 'z'},
        {"one byte too many", one_more, 'x'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.add_reply(c.reply);
        auto response = send(request("POST", server_.url("/t"), "b"));
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->status, c.reply.status);
        ASSERT_EQ(response->body.size(), kMaxReplyBody);
        EXPECT_EQ(response->body.find_first_not_of(c.byte, 1), std::string::npos);
        EXPECT_TRUE(response->body_too_long);
        ASSERT_TRUE(response->body_error);
        EXPECT_EQ(response->body_error->message,
                  "Post \"" + server_.url("/t") + "\": reply body exceeds 1 MiB");
    }

    server_.add_reply(reply(200, std::string(kMaxReplyBody, 'x')));
    auto response = send(request("POST", server_.url("/")));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body.size(), kMaxReplyBody);
    EXPECT_FALSE(response->body_too_long);
    EXPECT_FALSE(response->body_error);
}

TEST_F(HttpClient, LeavesTheBodyUnreadAtTheStatusAskedForAndKeepsTheConnectionOnlyForAShortOne) {
    using namespace std::chrono_literals;
    // A reader would wait for the rest of the gibibyte for ever.
    ScriptedReply held;
    held.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\nthe start";
    held.hold_open = true;
    ScriptedReply slow = reply(200, "{}");
    slow.body_delay = 20s;
    ScriptedReply chunked;
    chunked.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n";
    ScriptedReply packed = reply(200, std::string(10000, '{'));
    packed.gzip = true;
    struct Case {
        std::string name;
        ScriptedReply reply;
        bool kept;
    };
    const Case cases[] = {
        {"empty", reply(200), true},
        {"short JSON", reply(200, "{}"), true},
        {"exactly 64 KiB", reply(200, std::string(std::size_t{64} * 1024, 'x')), true},
        {"short and packed", packed, true},
        {"one byte past 64 KiB", reply(200, std::string(std::size_t{64} * 1024 + 1, 'x')), false},
        {"short but slow", slow, false},
        {"no declared length", chunked, false},
        {"a gibibyte that never comes", held, false},
    };
    Request unread = request("POST", server_.url("/process"), "[]");
    unread.unread_body_status = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.add_reply(c.reply);
        auto started = std::chrono::steady_clock::now();
        auto response = send(unread);
        ASSERT_TRUE(response) << response.error().message;
        // Well before the slow body would have come.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "");
        EXPECT_FALSE(response->body_error);

        server_.add_reply(reply(200, "next"));
        auto next = send(request("POST", server_.url("/next"), "n"));
        ASSERT_TRUE(next) << next.error().message;
        EXPECT_EQ(next->body, "next");
        auto recorded = server_.requests();
        ASSERT_GE(recorded.size(), 2u);
        const RecordedRequest& processing = recorded[recorded.size() - 2];
        EXPECT_EQ(recorded.back().connection == processing.connection, c.kept);
        if (!c.kept && c.reply.body_delay.count() == 0) {
            EXPECT_TRUE(
                server_.wait_for_connection_end(processing.connection, std::chrono::seconds(10)));
        }
    }

    // At any other status the body is read whole, to explain the failure.
    server_.add_reply(reply(500, "why"));
    auto response = send(unread);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 500);
    EXPECT_EQ(response->body, "why");
}

// Header lines of 1 KiB each, `size` bytes of them in all.
std::string header_lines(size_t size) {
    std::string lines;
    for (int i = 0; lines.size() < size; ++i)
        lines += "X-Line-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
    return lines;
}

TEST_F(HttpClient, FailsTheExchangeWhenTheHeaderBlockIsCutOrTooLong) {
    struct Case {
        std::string raw;
        std::string cause;  // empty: curl's own words
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Le", "unexpected EOF before the end of the reply headers"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", ""},
        {"HTTP/1.1 100 Continue\r\n\r\n", ""},
        {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
         "reply header line too long (limit 100 KiB)"},
        // Short lines, but more of them than the agent takes: below libcurl 8's own limit on the
        // block, and past it.
        {"HTTP/1.1 200 OK\r\n" + header_lines(200 << 10) + "\r\n", "reply headers exceed 100 KiB"},
        {"HTTP/1.1 200 OK\r\n" + header_lines(1 << 20) + "\r\n", "reply headers exceed 100 KiB"},
        // Interim blocks count too.
        {"HTTP/1.1 100 Continue\r\n" + header_lines(60 << 10) + "\r\nHTTP/1.1 200 OK\r\n" +
             header_lines(60 << 10) + "\r\n",
         "reply headers exceed 100 KiB"},
    };
    const std::string prefix = "Post \"" + server_.url("/t") + "\": ";
    for (const Case& c : cases) {
        ScriptedReply cut;
        cut.raw = c.raw;
        server_.add_reply(cut);
        auto response = send(request("POST", server_.url("/t"), "b"));
        ASSERT_FALSE(response) << c.raw.substr(0, 40);
        const std::string& message = response.error().message;
        if (c.cause.empty()) {
            EXPECT_TRUE(message.starts_with(prefix) && message.size() > prefix.size()) << message;
        } else {
            EXPECT_EQ(message, prefix + c.cause);
        }
    }
}

TEST_F(HttpClient, MasksProxyPasswordsInEveryFailure) {
    struct Case {
        std::string proxy;
        std::string error;
    };
    const Case cases[] = {
        // No address at all: the request fails instead of going around the proxy.
        {"http://pu:50%off@proxy.invalid:3128",
         R"(Post "http://quillmoor.invalid/x": invalid proxy address "http://pu:***@proxy.invalid:3128": )"
         R"(parse "http://pu:***@proxy.invalid:3128": invalid URL escape in password)"},
        // An address curl refuses, in curl's own words, which differ between its versions; if
        // they quote the address, its password is masked.
        {"http://pu:s3cret@bad!host:3128", R"(Post "http://quillmoor.invalid/x": )"},
    };
    for (const Case& c : cases) {
        environment_.set("HTTP_PROXY", c.proxy.c_str());
        proxies_ =
            platform::net::http::make_proxy_rules(platform::net::http::read_proxy_environment());
        auto response = send(request("POST", "http://quillmoor.invalid/x"));
        ASSERT_FALSE(response) << c.proxy;
        const std::string& message = response.error().message;
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(message.starts_with(c.error) && message.size() > c.error.size()) << message;
            EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
            if (message.find("bad!host") != std::string::npos) {
                EXPECT_NE(message.find("pu:***@bad!host"), std::string::npos) << message;
            }
        } else {
            EXPECT_EQ(message, c.error);
        }
    }
}

TEST_F(HttpClient, ReadsABodyThatEndsWithTheConnection) {
    ScriptedReply unframed = reply(200, "until close");
    unframed.omit_content_length = true;
    server_.add_reply(unframed);
    auto response = send(request("POST", server_.url("/")));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "until close");
    EXPECT_FALSE(response->body_error);
}

TEST_F(HttpClient, FailsWhenTheServerHangsUpWithoutAReply) {
    ScriptedReply silent;
    silent.drop_without_reply = true;
    server_.add_reply(silent);
    auto response = send(request("PUT", server_.url("/x"), "b"));
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().message.starts_with("Put \"" + server_.url("/x") + "\": "))
        << response.error().message;
}

TEST(HttpRequest, ChecksTheUrlWhenBuilt) {
    struct Case {
        std::string url;
        std::string error;
    };
    const Case cases[] = {
        {"http://h/a\x01", R"(parse "http://h/a\x01": net/url: invalid control character in URL)"},
        {"http://h/%zz/runs", R"(parse "http://h/%zz/runs": invalid URL escape "%zz")"},
        {"http://h:abc/runs", R"(parse "http://h:abc/runs": invalid port ":abc" after host)"},
        {":8080/runs", R"(parse ":8080/runs": missing protocol scheme)"},
    };
    for (const Case& c : cases) {
        auto built = platform::net::http::new_request("POST", c.url, "");
        ASSERT_FALSE(built) << c.url;
        EXPECT_EQ(built.error().message, c.error);
    }
    for (const char* fine : {"", "/orgs/a/projects/b/runs", "http:///x", "http://h/a b"}) {
        EXPECT_TRUE(platform::net::http::new_request("POST", fine, "")) << fine;
    }
}

using HttpClientDeathTest = HttpClient;

// The pool's handles serve one thread, the first sender's: a request from another would race on
// them unseen, so it ends the process, in every build type.
TEST_F(HttpClientDeathTest, ARequestFromASecondThreadEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const RefusingPort refusing;
    const std::string url = "http://127.0.0.1:" + std::to_string(refusing.port) + "/x";
    EXPECT_DEATH(
        {
            (void)send(request("POST", url));
            (void)send(request("POST", url));
            std::thread([&] { (void)send(request("POST", url)); }).join();
        },
        "internal error: an HTTP request from a second thread");
}

}  // namespace
