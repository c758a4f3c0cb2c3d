// End to end: the token request and the init/close commands against a recording server.
#include <gtest/gtest.h>

#include "e2e/agent_fixture.h"

namespace testsupport {
namespace {

// The user name and password hold a space, "@", "&" and "=", so the form encoding of the token
// request is put to work. The organization and project go into the run's path and stay plain here.
const std::vector<std::string> kSignInArgs = {"-u",   "a b@c", "-p",   "p&= x", "-o",
                                              "acme", "-pr",   "shop", "-r",    "web"};

// The command word has to come before the sign-in options, so the tail is appended to the caller's
// list, which is taken by value. A second argument replaces the sign-in options altogether rather
// than adding to them.
std::vector<std::string> with(std::vector<std::string> head,
                              std::vector<std::string> tail = kSignInArgs) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

class RunsTest : public AgentTest {};

TEST_F(RunsTest, InitSignsInAndCreatesARun) {
    replies.set("/api/orgs/acme/projects/shop/runs",
                json_reply(201, R"({"id":"r-42","status":"OPEN"})"));
    RunResult result = agent(with({"init"}));

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "Run Created:  r-42\n");
    EXPECT_EQ(result.err, "");

    // Requests are looked up by the start of their target, so "/api/" below finds the full run
    // address.
    auto token = requests_to("/token");
    ASSERT_EQ(token.size(), 1u);
    EXPECT_EQ(token[0].method, "POST");
    // The fields stand in alphabetical order of their keys, and the values are form-encoded: "p&=
    // x" becomes "p%26%3D+x" and "a b@c" becomes "a+b%40c". The comparison is exact, so a change
    // of order fails it as well.
    EXPECT_EQ(
        token[0].body,
        "client_id=frontend&grant_type=password&password=p%26%3D+x&scope=openid&username=a+b%40c");
    EXPECT_EQ(token[0].header("Content-Type"), "application/x-www-form-urlencoded");
    // Measured against the body that arrived, so the check holds for other sign-in values too.
    EXPECT_EQ(token[0].header("Content-Length"), std::to_string(token[0].body.size()));
    EXPECT_EQ(token[0].header("Authorization"), std::nullopt);

    auto runs = requests_to("/api/");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].method, "POST");
    EXPECT_EQ(runs[0].target, "/api/orgs/acme/projects/shop/runs");
    // Compared byte for byte, with the blanks around the colon; these make up the 19 bytes of the
    // length below.
    EXPECT_EQ(runs[0].body, R"({"external" : true})");
    EXPECT_EQ(runs[0].header("Content-Length"), "19");
    EXPECT_EQ(runs[0].header("Authorization"), std::string("Bearer ") + kToken);
    // The body is JSON, yet the request names no content type; the PUT of the close command does
    // the same.
    EXPECT_EQ(runs[0].header("Content-Type"), std::nullopt);
    EXPECT_EQ(runs[0].header("Accept-Encoding"), "gzip");
    // Finding the text at position 0 means the header starts with it, whatever version follows. A
    // missing header turns into "" and fails the check.
    EXPECT_EQ(runs[0].header("User-Agent").value_or("").rfind("dravelAgent/", 0), 0u);
}

TEST_F(RunsTest, CloseSendsThePutAndPrintsTheIdOfTheReply) {
    // Close prints the id of the reply, not the one given by -runId. A reply without an id, or a
    // bare null, still counts as success and leaves the id blank, whereas init fails on a missing
    // id.
    struct Case {
        std::string reply;
        std::string out;
    } cases[] = {
        {R"({"id":"r-1-closed","status":"CLOSED"})", "Closing the run:  r-1-closed\n"},
        {"{}", "Closing the run:  \n"},
        {"null", "Closing the run:  \n"},
    };
    for (const Case& c : cases) {
        // Setting the same address again replaces the reply of the case before.
        replies.set("/api/orgs/acme/projects/shop/runs/r-1", json_reply(200, c.reply));
        RunResult result = agent(with({"close", "-runId", "r-1"}));
        EXPECT_EQ(result.exit_status, 0) << c.reply;
        EXPECT_EQ(result.out, c.out) << c.reply;
    }
    auto runs = requests_to("/api/");
    // The server keeps its record across the loop: three cases, one PUT each.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].method, "PUT");
    EXPECT_EQ(runs[0].body, R"({"status": "CLOSED"})");
    EXPECT_EQ(runs[0].header("Content-Length"), "20");
    EXPECT_EQ(runs[0].header("Content-Type"), std::nullopt);
}

TEST_F(RunsTest, RunFailuresPrintTheirMessageAndExitOne) {
    // The decoder's own wording between prefix and suffix is left open, so that a change of it
    // breaks nothing here. Where the suffix is empty, the prefix already holds the whole expected
    // line. Text after the JSON object is an error for a run reply, though a token reply may have
    // it.
    struct Case {
        std::string name;
        ScriptedReply reply;
        std::string out_prefix;
        std::string out_suffix;
    } cases[] = {
        {"refused", json_reply(500, R"({"error":"boom"})"),
         "Error to create the run: status 500: {\"error\":\"boom\"}\n", ""},
        {"no id", json_reply(201, R"({"status":"OPEN"})"),
         "Error to create the run: no run id in the reply\n", ""},
        {"null id", json_reply(201, R"({"id":null})"),
         "Error to create the run: no run id in the reply\n", ""},
        {"html", json_reply(200, "<html>oops</html>"),
         "Error to decode JSON: ", "\nResponse: <html>oops</html>\n"},
        {"number id", json_reply(201, R"({"id":42})"),
         "Error to decode JSON: ", "\nResponse: {\"id\":42}\n"},
        {"trailing text", json_reply(201, R"({"id":"r"} x)"),
         "Error to decode JSON: ", "\nResponse: {\"id\":\"r\"} x\n"},
    };
    for (const Case& c : cases) {
        replies.set("/api/orgs/acme/projects/shop/runs", c.reply);
        RunResult result = agent(with({"init"}));
        EXPECT_EQ(result.exit_status, 1) << c.name;
        EXPECT_EQ(result.out.rfind(c.out_prefix, 0), 0u) << c.name << ": " << result.out;
        EXPECT_TRUE(result.out.ends_with(c.out_suffix)) << c.name << ": " << result.out;
        // Guards against further lines: a plain failure prints one, a decoding failure prints a
        // second with the response as it came.
        EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'),
                  c.out_suffix.empty() ? 1 : 2)
            << c.name;
    }
}

TEST_F(RunsTest, CloseRefusedOrUnbuildableUsesItsOwnMessage) {
    replies.set("/api/orgs/acme/projects/shop/runs/r-1", json_reply(404, "no such run"));
    RunResult refused = agent(with({"close", "-runId", "r-1"}));
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.out, "Error to close the run: status 404: no such run\n");

    // "%zz" is no valid percent escape, so no address can be built from this id. The failure has
    // the same prefix as a refusal by the server, and the message must quote the bad part.
    RunResult unbuildable = agent(with({"close", "-runId", "r%zz"}));
    EXPECT_EQ(unbuildable.exit_status, 1);
    EXPECT_EQ(unbuildable.out.rfind("Error to close the run: ", 0), 0u) << unbuildable.out;
    EXPECT_NE(unbuildable.out.find("%zz"), std::string::npos) << unbuildable.out;
}

TEST_F(RunsTest, AddressesAreJoinedAsPlainText) {
    auto env = environment();
    // The base address ends in a slash and the path begins with one. Both are kept, so the request
    // goes to "/api//orgs/..."; tidying the double slash would miss the reply set below.
    env["QUILLMOOR_API_URL"] = server.url("/api/");
    replies.set("/api//orgs/acme/projects/shop/runs", json_reply(201, R"({"id":"r-7"})"));
    RunResult result = agent_with(with({"init"}), env);
    EXPECT_EQ(result.out, "Run Created:  r-7\n");

    // Here the bad escape sits in the organization, so a tail of its own replaces the usual
    // sign-in options.
    RunResult bad =
        agent(with({"init"}, {"-u", "u", "-p", "p", "-o", "a%zz", "-pr", "shop", "-r", "web"}));
    EXPECT_EQ(bad.exit_status, 1);
    EXPECT_EQ(bad.out.rfind("Error to create the run: ", 0), 0u) << bad.out;
    // The first run went to "/api//orgs/", which this prefix does not match, so zero speaks for
    // the bad address alone.
    EXPECT_EQ(requests_to("/api/orgs/a").size(), 0u);
}

TEST_F(RunsTest, UnsetServiceAddressFailsAtSending) {
    auto env = environment();
    // Without the variable the base is empty and the address is the bare path, as the message
    // quotes it. Building it succeeds; the failure comes at sending, and its reason is left open.
    env.erase("QUILLMOOR_API_URL");
    RunResult result = agent_with(with({"init"}), env);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(
        result.out.rfind("Error to send request: Post \"/orgs/acme/projects/shop/runs\": ", 0), 0u)
        << result.out;
    EXPECT_EQ(requests_to("/api/").size(), 0u);
}

TEST_F(RunsTest, FailedTokenRequestIsLoggedAndEndsWithStatusOne) {
    replies.set("/token", json_reply(401, R"({"error":"invalid_grant"})"));
    RunResult result = agent(with({"init"}));
    EXPECT_EQ(result.exit_status, 1);
    // A token failure is logged to standard error with a time stamp, unlike the run failures
    // above, which go to standard output. The stamp is masked before comparing.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(mask_log_prefixes(result.err),
              "<ts> Error getting token: request error: {\"error\":\"invalid_grant\"}\n");
    EXPECT_EQ(requests_to("/api/").size(), 0u);
}

TEST_F(RunsTest, TokenRepliesAreReadByTheirRules) {
    replies.set("/api/orgs/acme/projects/shop/runs", json_reply(201, R"({"id":"r-1"})"));
    struct Case {
        std::string name;
        ScriptedReply reply;
        std::string err;  // empty: success
        std::string bearer;
    } cases[] = {
        {"extra keys and trailing text",
         json_reply(200, R"({"expires_in":300,"access_token":"t1"} trailing)"), "", "Bearer t1"},
        {"no token", json_reply(200, R"({"token_type":"Bearer"})"), "", "Bearer"},
        {"created is no success", json_reply(201, R"({"access_token":"t2"})"),
         "<ts> Error getting token: request error: {\"access_token\":\"t2\"}\n", ""},
        {"empty body", json_reply(200, ""), "<ts> Error getting token: EOF\n", ""},
        {"empty error body", json_reply(503, ""),
         "<ts> Error getting token: request error: empty reply, status 503\n", ""},
    };
    for (const Case& c : cases) {
        replies.set("/token", c.reply);
        size_t before = requests_to("/api/").size();
        RunResult result = agent(with({"init"}));
        if (c.err.empty()) {
            EXPECT_EQ(result.exit_status, 0) << c.name;
            auto runs = requests_to("/api/");
            ASSERT_EQ(runs.size(), before + 1) << c.name;
            // An empty token still goes out, as the bearer prefix alone.
            EXPECT_EQ(runs.back().header("Authorization").value_or("?").substr(0, c.bearer.size()),
                      c.bearer)
                << c.name;
        } else {
            EXPECT_EQ(result.exit_status, 1) << c.name;
            EXPECT_EQ(mask_log_prefixes(result.err), c.err) << c.name;
        }
    }
}

}  // namespace
}  // namespace testsupport

namespace testsupport {
namespace {

class RunsOverHttpTest : public AgentTest {};

TEST_F(RunsOverHttpTest, RedirectsRepeatThePostAndKeepTheTokenOnlyOnTheFirstHost) {
    ScriptedReply moved = json_reply(307, "");
    // The same server and port under the name localhost, which counts as a different host from the
    // one first addressed. That is why the token must be gone from the second request.
    moved.headers.push_back(
        {"Location", "http://localhost:" + std::to_string(server.port()) + "/moved/runs"});
    replies.set("/api/orgs/acme/projects/shop/runs", moved);
    replies.set("/moved/runs", json_reply(201, R"({"id":"r-moved"})"));
    // The token reply is sent gzip-packed; the bearer header checked below can match only if the
    // agent unpacked it.
    ScriptedReply packed = json_reply(200, std::string(R"({"access_token":")") + kToken + "\"}");
    packed.gzip = true;
    replies.set("/token", packed);

    RunResult result = agent(with({"init"}));
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_EQ(result.out, "Run Created:  r-moved\n");

    auto first = requests_to("/api/");
    auto moved_to = requests_to("/moved/");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(moved_to.size(), 1u);
    EXPECT_EQ(first[0].header("Authorization"), std::string("Bearer ") + kToken);
    // Status 307 asks for the same method and body again, so the second request must equal the
    // first in both.
    EXPECT_EQ(moved_to[0].method, "POST");
    EXPECT_EQ(moved_to[0].body, R"({"external" : true})");
    EXPECT_EQ(moved_to[0].header("Authorization"), std::nullopt);
}

TEST_F(RunsOverHttpTest, EndlessRedirectsStopAfterTenRequests) {
    ScriptedReply loop = json_reply(302, "");
    // The address redirects to itself, and as a relative one. The error message below quotes it in
    // that form, without a host.
    loop.headers.push_back({"Location", "/api/orgs/acme/projects/shop/runs"});
    replies.set("/api/orgs/acme/projects/shop/runs", loop);

    RunResult result = agent(with({"init"}));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out,
              "Error to send request: Post \"/api/orgs/acme/projects/shop/runs\": stopped after 10 "
              "redirects\n");
    // The first request counts among the ten, so nine redirects are followed and the tenth reply
    // ends the run.
    EXPECT_EQ(requests_to("/api/").size(), 10u);
}

}  // namespace
}  // namespace testsupport
