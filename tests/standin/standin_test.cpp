// The stand-in service, run as its built program and spoken to over HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/fd.h"
#include "support/process.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kStandin = DRAVEL_BINARY_DIR "/quillmoor-standin";
const std::string kTokenPath = "/realms/quillmoor/protocol/openid-connect/token";
const std::string kRunsPath = "/orgs/acme/projects/web/runs";
const std::string kUploadPath = "/orgs/acme/projects/web/repos/shop/files/upload";
const std::string kProcessPath = "/orgs/acme/projects/web/repos/shop/files/process";
// Must not occur inside any part's content, or the body would be cut there. The Content-Type
// header carries it as it stands, while the body writes it with two dashes in front. Its 60
// characters stay under the 70 that multipart allows.
const std::string kBoundary = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab";

// Eight random hex digits, so that a search of the server's log for them cannot match by accident.
std::string random_hex() {
    std::random_device source;
    std::string text;
    for (int i = 0; i < 8; ++i) {
        // The source yields the full range of an unsigned int, which 16 divides evenly, so each
        // digit is equally likely.
        text += "0123456789abcdef"[source() % 16];
    }
    return text;
}

// Joins the values without percent-encoding, so callers may pass only text that form decoding
// leaves unchanged. The colon in the fixture's password is fine; a '&', '+' or '%' would alter the
// fields.
std::string form(const std::string& client, const std::string& grant, const std::string& user,
                 const std::string& password) {
    return "client_id=" + client + "&grant_type=" + grant + "&password=" + password +
           "&scope=openid&username=" + user;
}

struct Part {
    std::string name;
    // Unset makes a plain form field with neither a file name nor a content type. An empty string
    // is different: it still writes filename="", which is how a file part without a name is
    // tested.
    std::optional<std::string> filename;
    std::string content;
};

// A multipart body laid out as the agent writes it, file name escapes included.
std::string multipart_body(const std::vector<Part>& parts) {
    std::string body;
    for (const Part& part : parts) {
        // Each part opens with its own delimiter line. The line end that must come before a
        // delimiter is written at the end of the previous part.
        body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
        if (part.filename) {
            std::string escaped;
            for (char c : *part.filename) {
                // Backslash and quote get a backslash in front, so the quoted value ends where it
                // should: c\d" becomes c\\d\".
                if (c == '\\' || c == '"') {
                    escaped += '\\';
                }
                escaped += c;
            }
            body += "; filename=\"" + escaped + "\"\r\nContent-Type: application/octet-stream";
        }
        // The empty line ends the part's headers. The line end after the content belongs to the
        // next delimiter and not to the content, so a stored file can be compared byte for byte
        // with what was sent.
        body += "\r\n\r\n" + part.content + "\r\n";
    }
    // The two trailing dashes mark the last delimiter; without them the body counts as unfinished.
    // An empty list of parts yields this line alone.
    return body + "--" + kBoundary + "--\r\n";
}

// glibc 2.36 declares the pidfd wrappers without C linkage, so they cannot be linked from C++.
int pidfd_open(pid_t pid) {
    // syscall returns a long; a descriptor or -1 fits an int. On failure errno holds the reason,
    // which the caller reads.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Makes a copy, in this process, of a descriptor that is open in the process behind pidfd. Both
// then refer to the same socket, so options read here are the server's own. The caller must close
// the copy. The kernel allows this only with the rights needed to trace that process.
int pidfd_getfd(int pidfd, int target) {
    return static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, target, 0));
}

// Describes one file as JSON, for example
// {"filesMap":{"r.xml":{"fileType":"JUnit"}},"importSource":"AGENT","runId":""}. The JSON library
// escapes quotes and backslashes in the name. An empty run_id is still sent, and means that the
// file belongs to no run.
std::string payload(const std::string& name, const std::string& run_id) {
    return json{{"filesMap", {{name, {{"fileType", "JUnit"}}}}},
                {"importSource", "AGENT"},
                {"runId", run_id}}
        .dump();
}

// Five cases: "adds" and "bill" pass, "removes" fails, "card" has an error and "cash" is skipped.
// Tests throughout rely on the counts 5, 1, 1, 1, and on there being no time attribute, so a
// change here must be carried over to them.
const char kResults[] = R"(<?xml version="1.0"?>
<testsuites>
  <testsuite name="cart">
    <testcase name="adds"/>
    <testcase name="removes"><failure message="boom"/></testcase>
  </testsuite>
  <testsuite name="pay">
    <testcase name="card"><error/></testcase>
    <testcase name="cash"><skipped/></testcase>
    <testcase name="bill"/>
  </testsuite>
</testsuites>
)";

class Standin : public ::testing::Test {
  protected:
    // A fatal failure in start() makes googletest skip the test body, so a body begins only with a
    // listening server and a client set up for it.
    void SetUp() override { start({"--user", "alice:" + password_}); }

    // Also checks, after every test, that SIGTERM leads to an orderly exit with status 0; the
    // server's error output is shown if it does not.
    void TearDown() override {
        if (server_) {
            testsupport::RunResult result = server_->stop(SIGTERM);
            EXPECT_EQ(result.exit_status, 0) << result.err;
        }
    }

    // Starts the server with the given arguments and returns once its port is known. The arguments
    // are taken by value because the common ones are appended here.
    void start(std::vector<std::string> args) {
        // Port 0 lets the system choose a free port, so tests running side by side do not collide.
        // The data folder is the same on each call, which lets a restarted server find its earlier
        // files.
        args.insert(args.end(), {"--port", "0", "--data", data_.path().string()});
        testsupport::RunOptions options;
        options.args = std::move(args);
        server_.emplace(kStandin, options);
        // Waits for a whole line, since a port number read from part of one could lack digits.
        ASSERT_TRUE(server_->wait_for_output("\n", 10s)) << server_->err();
        std::smatch match;
        // Needs a name of its own: the match keeps iterators into this string, so it must live
        // until the port has been read.
        std::string out = server_->out();
        ASSERT_TRUE(std::regex_search(
            out, match, std::regex("^quillmoor-standin listening on http://127.0.0.1:(\\d+)\n")))
            << out;
        port_ = std::stoi(match[1].str());
        // Built anew on each start, because a restarted server usually listens on another port.
        client_.emplace("127.0.0.1", port_);
    }

    // Stops the old server fully before the new one opens the same data folder. If the old one
    // does not exit with 0, no new one is started.
    void restart(std::vector<std::string> args) {
        testsupport::RunResult stopped = server_->stop(SIGTERM);
        ASSERT_EQ(stopped.exit_status, 0) << stopped.err;
        start(std::move(args));
    }

    // Signs in anew on each call, and each sign-in yields a different token. The check is an
    // EXPECT because googletest allows ASSERT only in functions that return void.
    std::string token(const std::string& user = "alice") {
        auto res = client_->Post(kTokenPath, form("frontend", "password", user, password_),
                                 "application/x-www-form-urlencoded");
        EXPECT_TRUE(res && res->status == 200);
        return res ? json::parse(res->body, nullptr, false).value("access_token", "") : "";
    }

    // Each call is another sign-in, so tests take the headers once and reuse them. After a restart
    // they must be fetched again, as the new server refuses old tokens.
    httplib::Headers bearer() { return {{"Authorization", "Bearer " + token()}}; }

    // Creates a run under the organization and project in kRunsPath and returns its id, which goes
    // into later paths and upload payloads. Without a reply the id is empty.
    std::string create_run(const httplib::Headers& auth) {
        auto res = client_->Post(kRunsPath, auth, "{\"external\" : true}", "");
        EXPECT_TRUE(res && res->status == 201);
        return res ? json::parse(res->body).value("id", "") : "";
    }

    // Sends the parts as given, broken ones included, and leaves judging the reply to the caller.
    // The header must name the same boundary that multipart_body() writes.
    httplib::Result upload(const httplib::Headers& auth, const std::vector<Part>& parts) {
        return client_->Post(kUploadPath, auth, multipart_body(parts),
                             "multipart/form-data; boundary=" + kBoundary);
    }

    // Uploads one file and returns its id.
    std::string upload_file(const httplib::Headers& auth, const std::string& name,
                            const std::string& content, const std::string& run_id = "") {
        // The name goes in twice, as the key in filesMap and as the part's file name. The two must
        // agree, since the server answers 400 for a file that its map does not list.
        auto res = upload(auth, {{"orchestratorPayload", std::nullopt, payload(name, run_id)},
                                 {"file", name, content}});
        EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no reply");
        json ids = res ? json::parse(res->body, nullptr, false) : json();
        // The reply must be an array holding exactly one id, as one file was sent; anything else
        // gives an empty id.
        return ids.is_array() && ids.size() == 1 ? ids[0].get<std::string>() : "";
    }

    // Asks the server to read the uploaded files. ids must be a JSON array even for a single file,
    // so callers build it with json::array.
    httplib::Result process(const httplib::Headers& auth, const json& ids) {
        return client_->Post(kProcessPath, auth, ids.dump(), "application/json");
    }

    // Compares status, content type and the whole JSON body: key order does not matter, but an
    // extra key fails. A body that is not JSON fails the comparison instead of throwing. The
    // ASSERT leaves only this helper, so the calling test goes on.
    static void expect_reply(const httplib::Result& res, int status, const json& body) {
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, status) << res->body;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        EXPECT_EQ(json::parse(res->body, nullptr, false), body) << res->body;
    }

    std::string password_ = "p:" + random_hex();  // a colon too: only the first one splits
    // Declared before server_ and so destroyed after it: the folder outlives the process object
    // that uses it.
    testsupport::TempDir data_;
    std::optional<testsupport::BackgroundProcess> server_;
    int port_ = 0;
    // Optional because the client can be built only once the port is known.
    std::optional<httplib::Client> client_;
};

TEST_F(Standin, IssuesTokensForThePasswordGrantOnly) {
    auto res = client_->Post(kTokenPath, form("frontend", "password", "alice", password_),
                             "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    json reply = json::parse(res->body);
    // Hides the fixture's token() within this test, which is why the call below needs this->.
    std::string token = reply.value("access_token", "");
    EXPECT_THAT(token, ::testing::MatchesRegex("[0-9a-f]{64}"));
    EXPECT_EQ(reply["expires_in"], 300);
    EXPECT_EQ(reply["token_type"], "Bearer");
    EXPECT_EQ(reply["scope"], "openid");
    // A second sign-in must not hand out the same token. It is also the second 200 in the log
    // checked at the end.
    EXPECT_NE(this->token(), token);

    const json bad_credentials = {{"error", "invalid_grant"},
                                  {"error_description", "Invalid user credentials"}};
    // Each case changes one field of a good request. The password "p" is the part before the real
    // password's own colon: it would be accepted if the server split the --user argument at the
    // last colon or dropped the rest. An unknown user gets the same reply as a wrong password, so
    // the reply does not tell which names exist.
    struct Case {
        std::string body;
        int status;
        json reply;
    } cases[] = {
        {form("frontend", "password", "alice", "p"), 401, bad_credentials},
        {form("frontend", "password", "alice", password_ + "x"), 401, bad_credentials},
        {form("frontend", "password", "bob", password_), 401, bad_credentials},
        {form("frontend", "password", "alice", ""), 401, bad_credentials},
        {form("frontend", "client_credentials", "alice", password_),
         400,
         {{"error", "unsupported_grant_type"}}},
        {form("backend", "password", "alice", password_), 401, {{"error", "invalid_client"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        expect_reply(client_->Post(kTokenPath, c.body, "application/x-www-form-urlencoded"),
                     c.status, c.reply);
    }

    std::string expected_log;
    // One status per request in the order sent: the two good sign-ins, then the six cases.
    for (int status : {200, 200, 401, 401, 401, 401, 400, 401}) {
        // Each entry starts with the newline that ends the line before it, so the joined text
        // matches only whole log lines that follow one another directly. The first newline is the
        // one after the "listening" line.
        expected_log += "\nPOST " + kTokenPath + " " + std::to_string(status);
    }
    // A log line may reach this process later than the reply it belongs to, so the test waits for
    // it.
    EXPECT_TRUE(server_->wait_for_output(expected_log + "\n", 5s)) << server_->out();
    std::string log = server_->out();
    // Leaves out the leading "p:" and looks for the random digits alone, so a log that held only
    // the part after the colon would be caught too.
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(password_.substr(2))));
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(token)));
}

TEST_F(Standin, ServiceNeedsAValidBearerToken) {
    const json refused = {{"error", "invalid or missing bearer token"}};
    // The empty string stands for no header at all. The others are a scheme without a token, a
    // token the server never issued, and another scheme.
    for (const std::string& authorization :
         {std::string(), std::string("Bearer "), std::string("Bearer 00ff"),
          std::string("Basic YWxpY2U6cHc=")}) {
        SCOPED_TRACE(authorization);
        httplib::Headers headers;
        if (!authorization.empty()) {
            headers.emplace("Authorization", authorization);
        }
        expect_reply(client_->Post(kRunsPath, headers, "{\"external\" : true}", ""), 401, refused);
        expect_reply(client_->Post(kProcessPath, headers, "[]", "application/json"), 401, refused);
    }
    // The scheme's name is matched without regard to case, and a run can be created with an empty
    // body.
    auto res = client_->Post(kRunsPath, {{"Authorization", "bearer " + token()}}, "", "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 201) << res->body;
}

TEST_F(Standin, RunCollectsUploadedAndProcessedFilesUntilClosed) {
    httplib::Headers auth = bearer();
    std::string run_id = create_run(auth);
    ASSERT_THAT(run_id, ::testing::Not(::testing::IsEmpty()));

    // A name with the characters the agent escapes in JSON and in the part header.
    const std::string name = "a<b>&\"c\\d\".xml";
    std::string file_id = upload_file(auth, name, kResults, run_id);
    ASSERT_THAT(file_id, ::testing::Not(::testing::IsEmpty()));
    // The server keeps an upload in its data folder under the file's id, not under the name the
    // client sent. Binary mode is used because the bytes must be the same.
    std::ifstream stored(data_.path() / file_id, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), kResults);

    // The counts are those of kResults: 5 cases, of which 1 failed, 1 had an error and 1 was
    // skipped.
    expect_reply(process(auth, json::array({file_id})), 200,
                 {{"processed", json::array({json{{"id", file_id},
                                                  {"name", name},
                                                  {"tests", 5},
                                                  {"failures", 1},
                                                  {"errors", 1},
                                                  {"skipped", 1}}})}});
    // The log carries the name as it is, without the escaping that JSON or HTML would need.
    std::string processed_line =
        "\nprocessed " + file_id +
        " a<b>&\"c\\d\".xml tests=5 failures=1 errors=1 skipped=1 run=" + run_id + "\n";
    EXPECT_TRUE(server_->wait_for_output(processed_line, 5s)) << server_->out();

    // With a single file in the run, the file's counts and the run's totals are the same, so the
    // expected file entry starts as a copy of the totals.
    const json totals = {{"tests", 5}, {"failures", 1}, {"errors", 1}, {"skipped", 1}};
    json file = totals;
    file.update({{"id", file_id}, {"name", name}, {"processed", true}});
    expect_reply(
        client_->Get(kRunsPath + "/" + run_id, auth), 200,
        {{"id", run_id}, {"status", "OPEN"}, {"files", json::array({file})}, {"totals", totals}});

    // The reply to closing holds only the id and the new status; files and totals come with GET.
    expect_reply(client_->Put(kRunsPath + "/" + run_id, auth, "{\"status\": \"CLOSED\"}", ""), 200,
                 {{"id", run_id}, {"status", "CLOSED"}});
    auto closed = client_->Get(kRunsPath + "/" + run_id, auth);
    ASSERT_TRUE(closed);
    EXPECT_EQ(json::parse(closed->body)["status"], "CLOSED");
    // The payload is valid and the run exists, so the 409 can come only from the run being closed.
    auto late = upload(auth, {{"orchestratorPayload", std::nullopt, payload("late.xml", run_id)},
                              {"file", "late.xml", kResults}});
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 409) << late->body;
}

TEST_F(Standin, UnknownRunsFilesAndPathsAreNotFound) {
    httplib::Headers auth = bearer();
    std::string run_id = create_run(auth);
    // Uploaded without a run: the checks on files below depend on the repository in the path
    // alone.
    std::string file_id = upload_file(auth, "r.xml", kResults);
    const json no_run = {{"error", "run not found"}};

    expect_reply(client_->Put(kRunsPath + "/r-none", auth, "{\"status\": \"CLOSED\"}", ""), 404,
                 no_run);
    expect_reply(client_->Get(kRunsPath + "/r-none", auth), 404, no_run);
    // A run belongs to its organization and project.
    expect_reply(client_->Put("/orgs/acme/projects/app/runs/" + run_id, auth,
                              "{\"status\": \"CLOSED\"}", ""),
                 404, no_run);
    auto res = upload(auth, {{"orchestratorPayload", std::nullopt, payload("r.xml", "r-none")},
                             {"file", "r.xml", kResults}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << res->body;

    // One unknown id refuses the whole request, even next to a known one, and the error names the
    // unknown id.
    expect_reply(process(auth, json::array({file_id, "f-none"})), 404,
                 {{"error", "unknown file id: f-none"}});
    // A file belongs to its repository.
    expect_reply(client_->Post("/orgs/acme/projects/web/repos/other/files/process", auth,
                               json::array({file_id}).dump(), "application/json"),
                 404, {{"error", "unknown file id: " + file_id}});
    // A path that begins like the valid ones but matches no route gets the general "not found",
    // and is still logged.
    expect_reply(client_->Get("/orgs/acme/projects/web", auth), 404, {{"error", "not found"}});
    EXPECT_TRUE(server_->wait_for_output("\nGET /orgs/acme/projects/web 404\n", 5s))
        << server_->out();
}

TEST_F(Standin, RejectsUploadsItCannotAttributeToAFile) {
    httplib::Headers auth = bearer();
    // These two parts are accepted together. Each case below leaves out or spoils one of them, so
    // the refusal can be traced to that one change.
    const Part file{"file", "r.xml", kResults};
    const Part good_payload{"orchestratorPayload", std::nullopt, payload("r.xml", "")};
    struct Case {
        const char* what;
        std::vector<Part> parts;
    } cases[] = {
        {"no payload", {file}},
        {"no file", {good_payload}},
        {"payload not JSON", {{"orchestratorPayload", std::nullopt, "{filesMap"}, file}},
        {"no filesMap", {{"orchestratorPayload", std::nullopt, R"({"runId":""})"}, file}},
        {"file not in filesMap",
         {{"orchestratorPayload", std::nullopt, payload("x.xml", "")}, file}},
        {"file part without name", {good_payload, {"file", "", kResults}}},
        {"runId not a string",
         {{"orchestratorPayload", std::nullopt, R"({"filesMap":{"r.xml":{}},"runId":7})"}, file}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = upload(auth, c.parts);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << res->body;
        // Only the presence of an error text is checked, not its wording. A missing key reads as
        // null here and fails the check.
        EXPECT_TRUE(json::parse(res->body, nullptr, false)["error"].is_string()) << res->body;
    }
    // A body that is not multipart at all is also the client's fault, hence 400.
    auto res = client_->Post(kUploadPath, auth, "[]", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    // The counter-check: with both good parts the same request passes, so the refusals above were
    // not caused by the token, the path or the way the body is built.
    EXPECT_EQ(upload(auth, {good_payload, file})->status, 200);
}

TEST_F(Standin, FailsEveryNthUploadWhenAsked) {
    // The fixture's server runs without the option, so it has to be replaced by one that has it.
    restart({"--user", "alice:" + password_, "--fail-every", "3"});
    httplib::Headers auth = bearer();
    std::vector<int> statuses;
    for (int i = 0; i < 6; ++i) {
        std::string name = "r" + std::to_string(i) + ".xml";
        auto res = upload(auth, {{"orchestratorPayload", std::nullopt, payload(name, "")},
                                 {"file", name, kResults}});
        ASSERT_TRUE(res);
        statuses.push_back(res->status);
        if (res->status == 500) {
            expect_reply(res, 500, {{"error", "upload refused on purpose (--fail-every)"}});
        }
    }
    // With 3 as the interval, the third and sixth uploads fail, and the count carries on after a
    // failure: an upload sent right after a refused one succeeds.
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 500, 200, 200, 500}));

    // Zero, text and a negative number are refused as bad arguments, with exit status 2. Were one
    // accepted, the program would go on serving, hence the timeout.
    for (const char* bad : {"0", "x", "-1"}) {
        testsupport::RunOptions options;
        options.args = {"--user", "a:b", "--port", "0", "--fail-every", bad};
        options.timeout = 10s;
        testsupport::RunResult refused = testsupport::run_process(kStandin, options);
        EXPECT_EQ(refused.exit_status, 2) << bad;
        EXPECT_THAT(refused.err, ::testing::HasSubstr("--fail-every needs a number")) << bad;
    }
}

TEST_F(Standin, CountsTestCasesOrFallsBackToSuiteAttributes) {
    httplib::Headers auth = bearer();
    // Totals are in the order tests, failures, errors, skipped. Where test cases exist they are
    // counted, at any depth of nested suites. Without any, the attributes are used: two suites
    // with tests 4 and 2 give 6, and a missing attribute counts as 0. Totals on the outer element
    // win over those of its suites, so 9 with an inner 4 stays 9 and does not become 13. The last
    // three are cut-off XML, an empty file and a wrong root element.
    struct Case {
        const char* xml;
        json totals;  // null: not JUnit XML
    } cases[] = {
        {kResults, json::array({5, 1, 1, 1})},
        {R"(<testsuite><testsuite><testcase/><testcase><skipped/></testcase></testsuite></testsuite>)",
         json::array({2, 0, 0, 1})},
        {R"(<testsuite tests="7" failures="2" errors="1" skipped="3"/>)",
         json::array({7, 2, 1, 3})},
        {R"(<testsuites><testsuite tests="4" failures="1"/><testsuite tests="2" errors="2"/></testsuites>)",
         json::array({6, 1, 2, 0})},
        {R"(<testsuites tests="9" failures="1"><testsuite tests="4"/></testsuites>)",
         json::array({9, 1, 0, 0})},
        {"<testsuite><testcase>", nullptr},
        {"", nullptr},
        {"<report><testcase/></report>", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        // All cases use the same file name; it is the id that keeps the uploads apart.
        std::string id = upload_file(auth, "r.xml", c.xml);
        auto res = process(auth, json::array({id}));
        ASSERT_TRUE(res);
        json reply = json::parse(res->body, nullptr, false);
        if (c.totals.is_null()) {
            EXPECT_EQ(res->status, 422);
            // Only the start of the message is fixed. What follows the colon depends on what is
            // wrong with the file.
            EXPECT_THAT(reply.value("error", ""),
                        ::testing::StartsWith("file r.xml (" + id + ") is not JUnit XML: "));
            continue;
        }
        ASSERT_EQ(res->status, 200) << res->body;
        // One id was sent, so the reply holds one entry.
        const json& processed = reply["processed"][0];
        EXPECT_EQ(json::array({processed["tests"], processed["failures"], processed["errors"],
                               processed["skipped"]}),
                  c.totals);
    }
}

TEST_F(Standin, StatusPageShowsRunsAndFilesNewestFirstWithoutSignIn) {
    // Kept in a variable of its own so that the page can be searched for it later.
    const std::string secret = token();
    const httplib::Headers auth = {{"Authorization", "Bearer " + secret}};
    std::string run_id = create_run(auth);
    std::string in_run = upload_file(auth, "<b>&\"x\".xml", kResults, run_id);
    ASSERT_EQ(process(auth, json::array({in_run}))->status, 200);
    // The watch mode uploads with an empty run id.
    std::string no_run = upload_file(auth, "watched.xml", "<testsuite/>");

    // Sent without an Authorization header: the status page is open to anyone who can reach the
    // server.
    auto res = client_->Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
              "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; "
              "form-action 'none'; frame-ancestors 'none'");
    const std::string& page = res->body;
    // An id is shown as its first 10 characters and an ellipsis, while the full id stays in the
    // link and in the title.
    const std::string run_link = "<a href=\"/runs/" + run_id + "\"><code title=\"" + run_id +
                                 "\">" + run_id.substr(0, 10) + "\u2026</code></a>";
    const std::string file_code =
        "<code title=\"" + in_run + "\">" + in_run.substr(0, 10) + "\u2026</code>";
    const std::string run_row = "<tr><td class=\"name\" data-label=\"Run\">" + run_link +
                                "</td><td data-label=\"Org / project\">acme / web</td>"
                                "<td class=\"open\" data-label=\"Status\">open</td>";
    // Stops before the shortened id; the full id in the link and title is enough to find this row.
    const std::string no_run_row = "<a href=\"/files/" + no_run +
                                   "\">watched.xml</a></td><td data-label=\"Id\"><code title=\"" +
                                   no_run + "\">";
    // The uploaded name <b>&"x".xml must appear escaped, with each of its special characters
    // replaced by an entity.
    const std::string in_run_row =
        "<a href=\"/files/" + in_run +
        "\">&lt;b&gt;&amp;&quot;x&quot;.xml</a></td><td data-label=\"Id\">" + file_code +
        "</td><td data-label=\"Org / project / repo\">acme / web / shop"
        "</td><td data-label=\"Run\">" +
        run_link + "</td>";
    // The failure and error cells are marked "bad" here because their counts are above zero; the
    // skipped cell is not, though it is 1 as well. The dash stands for a time that the report does
    // not give.
    const std::string totals =
        "<td class=\"n\" data-label=\"Tests\">5</td><td class=\"n bad\" "
        "data-label=\"Failures\">1</td><td class=\"n bad\" data-label=\"Errors\">1</td>"
        "<td class=\"n\" data-label=\"Skipped\">1</td><td class=\"n\" data-label=\"Time\">"
        "<span class=\"muted\" title=\"no time in the file\">\u2013</span></td><td "
        "data-label=\"Result\"><div class=\"bar\"";
    std::size_t run = page.find(run_row);
    std::size_t newest = page.find(no_run_row);
    std::size_t older = page.find(in_run_row);
    ASSERT_NE(run, std::string::npos) << page;
    ASSERT_NE(newest, std::string::npos) << page;
    ASSERT_NE(older, std::string::npos) << page;
    // watched.xml was uploaded last, so its row must come first.
    EXPECT_LT(newest, older);
    // The search starts at this file's row, so equal totals higher up the page cannot satisfy it.
    EXPECT_NE(page.find(totals, older), std::string::npos) << page;
    // The run's row sums its processed file, and so does the headline.
    EXPECT_NE(page.find(totals, run), std::string::npos) << page;
    EXPECT_THAT(page, ::testing::HasSubstr("<div class=\"stat\"><b>5</b>tests</div>"));
    // Would match if the file name were written without escaping. A search for "<b>" alone would
    // not do, since the page uses that tag itself.
    EXPECT_THAT(page, ::testing::Not(::testing::HasSubstr("<b>&")));
    EXPECT_THAT(page, ::testing::Not(::testing::HasSubstr(secret)));

    // An empty body closes the run just as an explicit CLOSED status does.
    client_->Put(kRunsPath + "/" + run_id, auth, "", "");
    auto closed = client_->Get("/?refresh=3");
    ASSERT_TRUE(closed);
    EXPECT_THAT(closed->body, ::testing::HasSubstr("<meta http-equiv=\"refresh\" content=\"3\">"));
    // Once closed, the status cell loses the "open" class along with the word.
    EXPECT_THAT(closed->body,
                ::testing::HasSubstr("</code></a></td><td data-label=\"Org / project\">acme / web"
                                     "</td><td data-label=\"Status\">closed</td>"));

    auto run_page = client_->Get("/runs/" + run_id);
    ASSERT_TRUE(run_page);
    EXPECT_EQ(run_page->status, 200);
    EXPECT_EQ(run_page->get_header_value("Content-Security-Policy"),
              res->get_header_value("Content-Security-Policy"));
    EXPECT_THAT(run_page->body, ::testing::HasSubstr("<h1>Run <code>" + run_id + "</code></h1>"));
    EXPECT_THAT(run_page->body, ::testing::HasSubstr("\">&lt;b&gt;&amp;&quot;x&quot;.xml</a>"));
    // The page of a run lists that run's files only; watched.xml was uploaded without one.
    EXPECT_THAT(run_page->body, ::testing::Not(::testing::HasSubstr("watched.xml")));
    auto missing = client_->Get("/runs/r-none");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_THAT(missing->body, ::testing::HasSubstr("<h1>No run <code>r-none</code></h1>"));
}

// A file's own page tells which tests failed and why, in the file's order, as text: names,
// messages and traces come from whoever wrote the report.
TEST_F(Standin, FilePageListsTheFailedAndErroredTestsAsText) {
    const httplib::Headers auth = bearer();
    // With the "boom" line in front, the failure text has 16 lines. The page shows 12, the "boom"
    // line and frames 1 to 11, and says that 4 more follow.
    std::string long_trace;
    for (int line = 1; line <= 15; ++line) {
        long_trace += "  at frame" + std::to_string(line) + "\n";
    }
    // Five cases, with markup in a suite name, a case name, a message and a trace, some of it as
    // entities and some in CDATA. "both" has a failure and an error, and "crash" sits in the outer
    // suite after the inner one, which shows whether the page keeps the file's order and names the
    // right suite.
    const std::string xml = R"(<testsuites>
  <testsuite name="outer">
    <testsuite name="inner &lt;script&gt;">
      <testcase classname="app.Cart" name="adds"/>
      <testcase classname="app.Cart" name="total &lt;b&gt;"><failure message="x &amp; &quot;y&quot;" type="Assert">
boom &lt;/pre&gt;&lt;script&gt;
)" + long_trace + R"(</failure></testcase>
      <testcase name="both"><failure message="first"/><error message="second"/></testcase>
    </testsuite>
    <testcase name="crash"><error message="refused" type="IOError"><![CDATA[raw <i>text</i>]]></error></testcase>
    <testcase name="skip"><skipped/></testcase>
  </testsuite>
</testsuites>
)";
    const std::string id = upload_file(auth, "cases.xml", xml);
    ASSERT_EQ(process(auth, json::array({id}))->status, 200);

    auto res = client_->Get("/files/" + id + "?refresh=4");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
              "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; "
              "form-action 'none'; frame-ancestors 'none'");
    const std::string& page = res->body;
    // The report holds a script tag in both a suite name and a trace. In escaped form it starts
    // with &lt; and does not match.
    EXPECT_THAT(page, ::testing::Not(::testing::HasSubstr("<script")));
    EXPECT_THAT(page, ::testing::Not(::testing::HasSubstr("<i>")));
    // A processed file does not change: its page does not reload itself, but its links keep
    // the setting for the pages that do.
    EXPECT_THAT(page, ::testing::Not(::testing::HasSubstr("http-equiv=\"refresh\"")));
    EXPECT_THAT(page, ::testing::Not(::testing::HasSubstr("Reload to see more")));
    EXPECT_THAT(page, ::testing::HasSubstr("<a href=\"/?refresh=4\">All runs and files</a>"));
    EXPECT_THAT(page, ::testing::HasSubstr("without a run (as the watch mode uploads)"));
    // The totals as the main page counts them: a case with both children is one failure.
    EXPECT_THAT(page, ::testing::HasSubstr("<div class=\"stat\"><b>5</b>tests</div>"
                                           "<div class=\"stat bad\"><b>2</b>failures</div>"
                                           "<div class=\"stat bad\"><b>1</b>error</div>"));
    // Marks where the last match ended. Each part is searched from there on, so the parts must
    // appear in this order and not merely somewhere on the page.
    std::size_t from = 0;
    for (const std::string& part : {
             std::string("<h2>Failed and errored tests (3)</h2>"),
             std::string("<h3><span class=\"bad\">Failed</span> total &lt;b&gt;</h3>\n"
                         "<p class=\"muted\">Suite inner &lt;script&gt;, class app.Cart</p>\n"
                         "<p><code>Assert</code>: x &amp; &quot;y&quot;</p>\n"
                         "<pre>boom &lt;/pre&gt;&lt;script&gt;\n  at frame1\n"),
             // The first twelve lines of the text, and how many more the file holds.
             std::string("  at frame11\n<span class=\"muted\">(4 more lines in the file)</span>"
                         "</pre>"),
             std::string("<span class=\"bad\">Failed</span> both</h3>"),
             std::string("<p>first</p>"),
             std::string("<div class=\"case errored\">\n<h3><span class=\"bad\">Error</span> "
                         "crash</h3>\n<p class=\"muted\">Suite outer</p>\n"
                         "<p><code>IOError</code>: refused</p>\n"
                         "<pre>raw &lt;i&gt;text&lt;/i&gt;</pre>"),
             // The skipped case, named, with no reason in the file; then every case.
             std::string("<h2>Skipped tests (1)</h2>\n<div class=\"case skip-case\">\n<h3><span "
                         "class=\"o-skip\">Skipped</span> skip</h3>\n<p class=\"muted\">Suite "
                         "outer</p>\n<p class=\"muted\">The file gives no reason.</p>"),
             std::string("<h2>All tests (5)</h2>"),
             std::string("<td class=\"name\" data-label=\"Test\">adds</td><td "
                         "data-label=\"Class\">app.Cart</td><td data-label=\"Result\"><span "
                         "class=\"o-pass\">passed</span></td>"),
         }) {
        std::size_t found = page.find(part, from);
        ASSERT_NE(found, std::string::npos) << part << "\n" << page;
        from = found + part.size();
    }
    // The name appears once, in the table of all tests. A second match would mean that the passed
    // case is listed as failed too.
    EXPECT_EQ(testsupport::count_of(page, ">adds<"), 1u)
        << "a passed case is not among the failures";

    // A refused file's page says why; a passing one says that nothing failed.
    const std::string refused = upload_file(auth, "report.xml", "<report/>");
    ASSERT_EQ(process(auth, json::array({refused}))->status, 422);
    auto refused_page = client_->Get("/files/" + refused);
    ASSERT_TRUE(refused_page);
    EXPECT_THAT(refused_page->body,
                ::testing::HasSubstr("<p class=\"reason\"><b>Found:</b> the root element "
                                     "&lt;report&gt;</p>"));
    EXPECT_THAT(refused_page->body,
                ::testing::HasSubstr("<h2>The file begins</h2>\n<pre>&lt;report/&gt;</pre>"));
    // A case without a name, time or child elements counts as passed.
    const std::string passing = upload_file(auth, "ok.xml", "<testsuite><testcase/></testsuite>");
    ASSERT_EQ(process(auth, json::array({passing}))->status, 200);
    auto passing_page = client_->Get("/files/" + passing);
    ASSERT_TRUE(passing_page);
    EXPECT_THAT(passing_page->body,
                ::testing::HasSubstr("<h2>Failed and errored tests (0)</h2>\n<p class=\"muted\">"
                                     "None: every test passed or was skipped.</p>"));

    auto missing = client_->Get("/files/f-none");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_THAT(missing->body, ::testing::HasSubstr("<h1>No file <code>f-none</code></h1>"));
}

// A tester keeps the stand-in's history: runs, files, totals and the reason a file was refused
// are still on the page after a restart on the same data folder, and uploads carry on.
TEST_F(Standin, KeepsItsHistoryAcrossARestart) {
    httplib::Headers auth = bearer();
    std::string run_id = create_run(auth);
    std::string good = upload_file(auth, "good.xml", kResults, run_id);
    ASSERT_EQ(process(auth, json::array({good}))->status, 200);
    // Uploaded to the same run and then refused: the file stays in the run but adds nothing to its
    // totals.
    std::string bad = upload_file(auth, "bad.xml", "<report/>", run_id);
    auto refused = process(auth, json::array({bad}));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 422);
    std::string closed_run = create_run(auth);
    client_->Put(kRunsPath + "/" + closed_run, auth, "", "");

    // Same account and same data folder, so what the new server knows about runs and files can
    // come only from that folder.
    restart({"--user", "alice:" + password_});
    // Tokens are not kept: a new sign-in is needed.
    EXPECT_EQ(client_->Get(kRunsPath + "/" + run_id, auth)->status, 401);
    auth = bearer();
    auto kept = client_->Get(kRunsPath + "/" + run_id, auth);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->status, 200) << kept->body;
    json reply = json::parse(kept->body);
    EXPECT_EQ(reply["status"], "OPEN");
    // The totals of good.xml alone.
    EXPECT_EQ(reply["totals"],
              (json{{"tests", 5}, {"failures", 1}, {"errors", 1}, {"skipped", 1}}));
    ASSERT_EQ(reply["files"].size(), 2u) << kept->body;
    // Files keep their upload order across the restart. The refused one comes second and still
    // counts as not processed.
    EXPECT_EQ(reply["files"][0]["id"], good);
    EXPECT_EQ(reply["files"][1]["processed"], false);
    std::ifstream stored(data_.path() / good, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), kResults);

    // The closed run stays closed, the open one takes more files.
    auto late = upload(auth, {{"orchestratorPayload", std::nullopt, payload("l.xml", closed_run)},
                              {"file", "l.xml", kResults}});
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 409);
    std::string more = upload_file(auth, "more.xml", kResults, run_id);
    EXPECT_EQ(process(auth, json::array({more}))->status, 200);

    auto page = client_->Get("/");
    ASSERT_TRUE(page);
    // Two runs were created, one of them closed. The three files are good.xml, bad.xml and
    // more.xml; the upload refused with 409 is not counted.
    EXPECT_THAT(page->body, ::testing::HasSubstr("2 runs and 3 result files received"));
    // Five tests each from good.xml and more.xml. The refused file adds none.
    EXPECT_THAT(page->body, ::testing::HasSubstr("<div class=\"stat\"><b>10</b>tests</div>"));
    EXPECT_THAT(page->body,
                ::testing::HasSubstr("<div class=\"why bad\">not processed: not JUnit XML: root "
                                     "element is &lt;report&gt;, not &lt;testsuites&gt; or "
                                     "&lt;testsuite&gt;</div></td>"));
}

// Clients upload and read at once (the watch mode and a CI job against one stand-in): every
// upload is kept, with its own id, and nothing is lost or mixed up.
TEST_F(Standin, ConcurrentUploadsAreAllKept) {
    httplib::Headers auth = bearer();
    std::string run_id = create_run(auth);
    constexpr int kClients = 4;
    constexpr int kFilesEach = 5;
    // One list per client. Each thread writes only to its own, so no lock is needed.
    std::vector<std::vector<std::string>> ids(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // The index is copied because the loop changes it while threads run. Everything else is
        // shared by reference, which holds because the threads are joined before the test ends.
        clients.emplace_back([&, c] {
            // Each thread has its own client, so the requests really overlap instead of waiting
            // for one connection.
            httplib::Client client("127.0.0.1", port_);
            for (int i = 0; i < kFilesEach; ++i) {
                std::string name = "c" + std::to_string(c) + "-" + std::to_string(i) + ".xml";
                auto res = client.Post(
                    kUploadPath, auth,
                    multipart_body({{"orchestratorPayload", std::nullopt, payload(name, run_id)},
                                    {"file", name, kResults}}),
                    "multipart/form-data; boundary=" + kBoundary);
                // A failed upload is not reported here; it shows after the join as a list that is
                // too short.
                if (!res || res->status != 200) {
                    continue;
                }
                json id = json::parse(res->body, nullptr, false);
                if (id.is_array() && id.size() == 1) {
                    ids[c].push_back(id[0]);
                    auto processed = client.Post(kProcessPath, auth, id.dump(), "application/json");
                    // The id is taken back if processing fails, so the lists hold only files that
                    // were both uploaded and processed.
                    if (!processed || processed->status != 200) {
                        ids[c].pop_back();
                    }
                }
                // Reads the status page while other threads upload, to mix reads with writes. Its
                // content does not matter here.
                client.Get("/");
            }
        });
    }
    // The lists may be read only after every thread has ended.
    for (std::thread& client : clients) {
        client.join();
    }
    std::set<std::string> all;
    for (const auto& client_ids : ids) {
        EXPECT_EQ(client_ids.size(), static_cast<std::size_t>(kFilesEach));
        // The set drops duplicates, so 20 entries in the end prove that no id was given out twice.
        all.insert(client_ids.begin(), client_ids.end());
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kClients * kFilesEach));
    auto run = client_->Get(kRunsPath + "/" + run_id, auth);
    ASSERT_TRUE(run);
    json reply = json::parse(run->body);
    EXPECT_EQ(reply["files"].size(), static_cast<std::size_t>(kClients * kFilesEach));
    // 4 clients with 5 files each make 20 files, and 5 tests in each make 100. A lost update to
    // the run would lower the sum.
    EXPECT_EQ(reply["totals"]["tests"], 5 * kClients * kFilesEach);
}

// Without TCP_NODELAY every reply on a kept-alive connection would wait ~40 ms for the
// client's delayed acknowledgement; the option is looked at on the server's own end of the
// connection, taken from the running process with pidfd_getfd(2).
TEST_F(Standin, AcceptedConnectionsSendWithoutNagleDelay) {
    // A client of its own, closed when the test ends: the server would otherwise keep waiting
    // on the idle connection for its keep-alive time, and be slow to stop.
    httplib::Client client("127.0.0.1", port_);
    // Keeps the connection open after the reply, so the server's end of it still exists when it is
    // looked up below.
    client.set_keep_alive(true);
    auto res = client.Get("/");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);

    platform::system::Fd pidfd(pidfd_open(server_->pid()));
    // An old kernel lacks the call and a sandbox may forbid it. Neither says anything about the
    // server, so the test is skipped and not failed.
    if (!pidfd && (errno == ENOSYS || errno == EPERM)) {
        GTEST_SKIP() << "pidfd_open: " << std::strerror(errno);
    }
    ASSERT_TRUE(pidfd) << std::strerror(errno);
    int connections = 0;
    // Each entry under the process's fd folder is named after the number of an open descriptor.
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(server_->pid()) + "/fd")) {
        // The copy is closed at the end of each round; the server's own descriptor stays open.
        platform::system::Fd socket(pidfd_getfd(pidfd.get(), std::stoi(entry.path().filename())));
        if (!socket && errno == EPERM) {
            GTEST_SKIP() << "pidfd_getfd: " << std::strerror(errno);
        }
        sockaddr_in local{};
        socklen_t length = sizeof local;
        // Passes over everything but IPv4 sockets on the server's port: plain files, pipes, and
        // descriptors closed since the folder was read. The copy is tested first, so getsockname
        // never gets an invalid descriptor. The port is stored in network byte order and must be
        // converted before it is compared.
        if (!socket ||
            getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != port_) {
            continue;
        }
        int listening = 0;
        // The kernel writes the actual size back into length, so it is set again before each call.
        length = sizeof listening;
        ASSERT_EQ(getsockopt(socket.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &length), 0);
        // The listening socket has the same local port as the connections it accepts, and is not
        // the one to check.
        if (listening) {
            continue;
        }
        int nodelay = 0;
        length = sizeof nodelay;
        ASSERT_EQ(getsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
        EXPECT_EQ(nodelay, 1);
        ++connections;
    }
    // Without this count the test would pass even if the loop had found no connection. The
    // fixture's own client has sent nothing in this test, so only the local client's connection
    // exists.
    EXPECT_EQ(connections, 1);
}

TEST_F(Standin, ReadsUsersFromAFileAndNeedsAtLeastOne) {
    testsupport::TempDir config;
    // A comment, an empty line and a Windows line end must all be coped with. If the carriage
    // return stayed part of the password, the sign-in below would fail. The stream is a temporary,
    // so the file is written and closed before the server starts.
    std::ofstream(config.path() / "users") << "# staff\n\nbob:" << password_ << "\r\n";
    restart({"--users", (config.path() / "users").string()});
    EXPECT_THAT(token("bob"), ::testing::MatchesRegex("[0-9a-f]{64}"));

    testsupport::RunOptions options;
    // /dev/null reads as an empty users file: the option is given, yet there is nobody who could
    // sign in.
    options.args = {"--port", "0", "--users", "/dev/null", "--data", data_.path().string()};
    options.timeout = 10s;
    testsupport::RunResult none = testsupport::run_process(kStandin, options);
    EXPECT_EQ(none.exit_status, 2);
    EXPECT_THAT(none.err, ::testing::HasSubstr("no users"));
    EXPECT_EQ(none.out, "");
}

TEST_F(Standin, NamesTheReasonWhenItCannotListen) {
    // Another stand-in, which holds its port, is the usual way a port is busy.
    const std::string busy = std::to_string(port_);
    // The system's own error text is part of the expected message, so a wrong or lost errno would
    // show. In the second case it is wrapped in std::string because two C strings cannot be joined
    // with +.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--port", busy},
         "quillmoor-standin: cannot listen on 127.0.0.1 port " + busy + ": " +
             std::strerror(EADDRINUSE) + "\n"},
        // TEST-NET-1: no interface of this machine has that address.
        {{"--host", "192.0.2.1", "--port", "0"},
         "quillmoor-standin: cannot listen on 192.0.2.1 port 0: " +
             std::string(std::strerror(EADDRNOTAVAIL)) + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        testsupport::RunOptions options;
        options.args = {"--user", "a:b", "--data", data_.path().string()};
        options.args.insert(options.args.end(), c.args.begin(), c.args.end());
        options.timeout = 10s;
        testsupport::RunResult refused = testsupport::run_process(kStandin, options);
        // Failing to listen gives status 1, unlike the 2 for bad arguments.
        EXPECT_EQ(refused.exit_status, 1);
        EXPECT_EQ(refused.err, c.message);
        // Whoever starts the program waits for the "listening" line, so nothing may be printed
        // there when no port was opened.
        EXPECT_EQ(refused.out, "");
    }
}

}  // namespace
