// End to end: the agent against hostile and broken replies, leaking URLs and lost output. Every
// row names its message and exit status and must end within its bound; the watch mode logs each
// fault, goes on, and keeps its peak memory small.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include "e2e/agent_fixture.h"
#include "platform/error.h"
#include "support/external_servers.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kSecret = "SECRET";
// Each row's bound: roomy enough for the sanitizer build on two busy cores, far below what an
// unbounded body or a wait for a body that never comes would take.
constexpr auto kBound = 20s;
// Peak resident memory of the agent through all the hostile replies of the watch mode. Without
// the body limit a single gzip bomb takes it past a gibibyte within seconds.
constexpr long kPeakMemoryKiB = 192L * 1024;

const std::string kMiB(1 << 20, 'x');
const std::string kUnexpectedEof = "unexpected EOF before the end of the reply headers";

ScriptedReply endless(int status, const std::string& start, const std::string& repeated) {
    ScriptedReply reply = json_reply(status, start);
    reply.repeat_without_end = repeated;
    return reply;
}

ScriptedReply endless_x(int status) {
    return endless(status, "", std::string(std::size_t{64} * 1024, 'x'));
}

// About 1 KiB on the wire for every MiB once unpacked, without end.
ScriptedReply gzip_bomb(int status) {
    static const EndlessGzip bomb = endless_gzip('x');
    ScriptedReply reply = json_reply(status, bomb.head);
    reply.headers.emplace_back("Content-Encoding", "gzip");
    reply.repeat_without_end = bomb.block;
    return reply;
}

ScriptedReply announced_gibibyte(int status) {
    ScriptedReply reply = endless_x(status);
    reply.headers.emplace_back("Content-Length", "1073741824");
    return reply;
}

ScriptedReply raw_reply(std::string bytes, bool hold_open = false) {
    ScriptedReply reply;
    reply.raw = std::move(bytes);
    reply.hold_open = hold_open;
    return reply;
}

// Header lines of 1 KiB each, `size` bytes of them in all.
std::string many_header_lines(size_t size) {
    std::string lines;
    for (int i = 0; lines.size() < size; ++i)
        lines += "X-Line-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
    return lines;
}

ScriptedReply cut_header_block() {
    return raw_reply("HTTP/1.1 200 OK\r\nContent-Le");
}

// Success is in the status line; whoever waits for the rest of the gibibyte waits for ever.
ScriptedReply unread_gibibyte() {
    return raw_reply("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n[\"never read", true);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Stands in an expected text for a cause in libcurl's words, which change between its versions:
// any text on one line, but not none.
constexpr std::string_view kCurlCause = "<curl's cause>";

// Whether `actual` is `expected`, with the one kCurlCause in it (if any) matched as above.
bool matches_text(std::string_view actual, std::string_view expected) {
    size_t cause = expected.find(kCurlCause);
    if (cause == std::string_view::npos)
        return actual == expected;
    std::string_view before = expected.substr(0, cause);
    std::string_view after = expected.substr(cause + kCurlCause.size());
    if (actual.size() <= before.size() + after.size() || !actual.starts_with(before) ||
        !actual.ends_with(after))
        return false;
    std::string_view middle =
        actual.substr(before.size(), actual.size() - before.size() - after.size());
    return middle.find('\n') == std::string_view::npos;
}

// Compares texts that may run to megabytes, showing only their starts on a mismatch.
::testing::AssertionResult same_text(const std::string& actual, const std::string& expected) {
    if (matches_text(actual, expected))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got " << actual.size() << " bytes: " << actual.substr(0, 400) << "\nwanted "
           << expected.size() << " bytes: " << expected.substr(0, 400);
}

// A field of /proc/PID/status or /proc/PID/limits: the rest of the first line that starts with
// `name`.
std::string proc_field(pid_t pid, const std::string& file, const std::string& name) {
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / file);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name, 0) == 0)
            return line.substr(name.size());
    }
    return "";
}

// A core-file limit the runner can give the agent, so that the agent's own zero shows; none
// when this process may not raise it.
std::optional<unsigned long> raisable_core_limit() {
    rlimit current{};
    getrlimit(RLIMIT_CORE, &current);
    constexpr unsigned long kWanted = 1 << 20;
    if (geteuid() == 0 || current.rlim_max == RLIM_INFINITY || current.rlim_max >= kWanted)
        return kWanted;
    if (current.rlim_max > 0)
        return current.rlim_max;
    return std::nullopt;
}

enum class Command { init, close, upload };

// One run of the one-shot agent. "{server}" in `env`, `out` and `err` stands for the recording
// server's base URL and "{host}" for its host and port.
struct Row {
    std::string name{};
    Command command = Command::init;
    std::vector<std::pair<std::string, ScriptedReply>> replies{};  // path, its next reply
    std::map<std::string, std::string> env{};                      // over the usual environment
    std::string organization = "acme";
    std::string project = "shop";
    std::string run_id = "r-1";
    bool stdout_to_full_device = false;
    int status = 1;
    std::string out{};
    std::string err{};  // log prefixes shown as "<ts> "
    std::chrono::milliseconds bound = kBound;
};

class HostileRepliesTest : public WorkingServiceTest {
  protected:
    std::string expand(const std::string& text) const {
        std::string host = server.url().substr(std::string("http://").size());
        return replace_all(replace_all(text, "{server}", server.url()), "{host}", host);
    }

    std::vector<std::string> arguments(const Row& row) const {
        std::vector<std::string> args;
        if (row.command == Command::init)
            args = {"init"};
        if (row.command == Command::close)
            args = {"close", "-runId", row.run_id};
        args.insert(args.end(), {"-u", "alice", "-p", kSecret, "-o", row.organization, "-pr",
                                 row.project, "-r", "web"});
        if (row.command == Command::upload)
            args.insert(args.end(), {"-mode", "X", "-file", "results.xml"});
        return args;
    }

    void run_rows(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            clear_queue();
            for (const auto& [path, reply] : row.replies)
                queue(path, reply);
            RunOptions options;
            options.args = arguments(row);
            options.env = environment();
            for (const auto& [name, value] : row.env)
                options.env[name] = expand(value);
            options.cwd = workdir.path();
            options.timeout = row.bound + 5s;
            if (row.stdout_to_full_device)
                options.stdout_file = "/dev/full";

            auto started = Clock::now();
            RunResult result = run_agent(options);
            auto took = Clock::now() - started;

            EXPECT_FALSE(result.timed_out);
            EXPECT_LT(took, row.bound);
            EXPECT_EQ(result.signal, 0);
            EXPECT_EQ(result.exit_status, row.status);
            EXPECT_TRUE(same_text(result.out, expand(row.out)));
            EXPECT_TRUE(same_text(mask_log_prefixes(result.err), expand(row.err)));
            EXPECT_EQ(result.out.find(kSecret), std::string::npos);
            EXPECT_EQ(result.err.find(kSecret), std::string::npos);
        }
    }

    /// The watch mode, signed in with the usual answers and watching "in".
    std::unique_ptr<BackgroundProcess> start_watching(std::map<std::string, std::string> env,
                                                      std::string answers = kAnswers) {
        RunOptions options;
        options.env = std::move(env);
        options.env["WATCHED_FOLDER"] = "in";
        options.cwd = workdir.path();
        options.stdin_data = std::move(answers);
        options.core_limit = raisable_core_limit();
        auto agent = std::make_unique<BackgroundProcess>(DRAVEL_AGENT_PATH, options);
        EXPECT_TRUE(eventually([&] { return inotify_watch_count(agent->pid()) == 1; }, kBound))
            << agent->out() << agent->err();
        return agent;
    }

    void drop_file(const std::string& name) {
        std::ofstream(workdir.path() / "in" / name) << "<testsuite tests=\"1\"/>\n";
    }
};

TEST_F(HostileRepliesTest, RepliesPastTheLimitFailOrAreCutAtOneMebibyte) {
    const std::string process_error = "error processing files: ";
    run_rows({
        {.name = "token reply of blanks without end",
         .replies = {{"/token", endless(200, "", std::string(std::size_t{64} * 1024, ' '))}},
         .err = "<ts> Error getting token: Post \"{server}/token\": reply body exceeds 1 MiB\n"},
        {.name = "token reply that unpacks without end",
         .command = Command::upload,
         .replies = {{"/token", gzip_bomb(200)}},
         .err = "<ts> Error getting token: Post \"{server}/token\": reply body exceeds 1 MiB\n"},
        {.name = "refused sign-in with a body without end",
         .replies = {{"/token", endless_x(401)}},
         .err = "<ts> Error getting token: request error: " + kMiB + "\n"},
        {.name = "run reply of a gibibyte",
         .replies = {{kRunsPath, announced_gibibyte(201)}},
         .out = "Error to read response: Post \"{server}" + std::string(kRunsPath) +
                "\": reply body exceeds 1 MiB\n"},
        {.name = "close reply that unpacks without end",
         .command = Command::close,
         .replies = {{std::string(kRunsPath) + "/r-1", gzip_bomb(200)}},
         .out = "Error to read response: Put \"{server}" + std::string(kRunsPath) +
                "/r-1\": reply body exceeds 1 MiB\n"},
        {.name = "upload reply without end",
         .command = Command::upload,
         .replies = {{kUploadPath, endless(200, "[", std::string(std::size_t{64} * 1024, ' '))}},
         .err = "<ts> Error uploading file: error decoding upload response: Post \"{server}" +
                std::string(kUploadPath) + "\": reply body exceeds 1 MiB\n"},
        {.name = "refused upload that unpacks without end",
         .command = Command::upload,
         .replies = {{kUploadPath, gzip_bomb(500)}},
         .err = "<ts> Error uploading file: upload error: " + kMiB + "\n"},
        {.name = "refused processing with a body without end",
         .command = Command::upload,
         .replies = {{kProcessPath, endless_x(500)}},
         .out = "📂 Files sent: [f1]\n",
         .err = "<ts> Error uploading file: " + process_error + kMiB + "\n"},
        {.name = "processing accepted with a gibibyte that never comes",
         .command = Command::upload,
         .replies = {{kProcessPath, unread_gibibyte()}},
         .status = 0,
         .out = "📂 Files sent: [f1]\n✅ Process completed!\n"},
    });
}

TEST_F(HostileRepliesTest, CutOrOversizedHeadersAndBrokenBodiesAreTransferErrors) {
    ScriptedReply broken_run = json_reply(201, R"({"id":"r-1"})");
    broken_run.drop_mid_body = true;
    run_rows({
        {.name = "token reply cut in its header block",
         .replies = {{"/token", cut_header_block()}},
         .err = "<ts> Error getting token: Post \"{server}/token\": " + kUnexpectedEof + "\n"},
        {.name = "run reply cut in its header block",
         .replies = {{kRunsPath, cut_header_block()}},
         .out = "Error to send request: Post \"{server}" + std::string(kRunsPath) +
                "\": " + kUnexpectedEof + "\n"},
        {.name = "upload reply cut in its header block",
         .command = Command::upload,
         .replies = {{kUploadPath, cut_header_block()}},
         .err = "<ts> Error uploading file: Post \"{server}" + std::string(kUploadPath) +
                "\": " + kUnexpectedEof + "\n"},
        {.name = "processing reply cut in its header block",
         .command = Command::upload,
         .replies = {{kProcessPath, cut_header_block()}},
         .out = "📂 Files sent: [f1]\n",
         .err = "<ts> Error uploading file: Post \"{server}" + std::string(kProcessPath) +
                "\": " + kUnexpectedEof + "\n"},
        {.name = "header line of a mebibyte",
         .replies = {{"/token", raw_reply("HTTP/1.1 200 OK\r\nX-Big: " + kMiB + "\r\n\r\n")}},
         .err = "<ts> Error getting token: Post \"{server}/token\": reply header line too long "
                "(limit 100 KiB)\n"},
        {.name = "header lines of a mebibyte",
         .replies = {{"/token",
                      raw_reply("HTTP/1.1 200 OK\r\n" + many_header_lines(kMiB.size()) + "\r\n")}},
         .err =
             "<ts> Error getting token: Post \"{server}/token\": reply headers exceed 100 KiB\n"},
        {.name = "run reply broken off in its body",
         .replies = {{kRunsPath, broken_run}},
         .out = "Error to read response: Post \"{server}" + std::string(kRunsPath) +
                "\": " + std::string(kCurlCause) + "\n"},
    });
}

TEST_F(HostileRepliesTest, PasswordsInUrlsNeverShowAndBadProxiesAreNotBypassed) {
    const std::map<std::string, std::string> api_with_password = {
        {"QUILLMOOR_API_URL", "http://u:SECRET@{host}/api"},
        {"API_BASE_URL", "http://u:SECRET@{host}/api"}};
    const std::string bad_proxy = "http://pu:50%off" + std::string(kSecret) + "@proxy.invalid:3128";
    const std::string bad_proxy_error =
        "invalid proxy address \"http://pu:***@proxy.invalid:3128\": parse "
        "\"http://pu:***@proxy.invalid:3128\": invalid URL escape in password";
    run_rows({
        {.name = "token URL that does not parse",
         .env = {{"KEYCLOAK_TOKEN_URL", "http://u:SECRET@{host}/%zz"}},
         .err = "<ts> Error getting token: parse \"http://u:***@{host}/%zz\": invalid URL escape "
                "\"%zz\"\n"},
        {.name = "upload URL that the organization breaks",
         .command = Command::upload,
         .env = api_with_password,
         .organization = "ac%zz",
         .err = "<ts> Error uploading file: parse \"http://u:***@{host}/api/orgs/ac%zz/projects/"
                "shop/repos/web/files/upload\": invalid URL escape \"%zz\"\n"},
        {.name = "runs URL that the project breaks",
         .env = api_with_password,
         .project = "sh%zz",
         .out = "Error to create the run: parse \"http://u:***@{host}/api/orgs/acme/projects/"
                "sh%zz/runs\": invalid URL escape \"%zz\"\n"},
        {.name = "close URL that the run id breaks",
         .command = Command::close,
         .env = api_with_password,
         .run_id = "r%zz",
         .out = "Error to close the run: parse \"http://u:***@{host}/api/orgs/acme/projects/shop/"
                "runs/r%zz\": invalid URL escape \"%zz\"\n"},
        {.name = "proxy setting that does not parse",
         .env = {{"HTTP_PROXY", bad_proxy}, {"KEYCLOAK_TOKEN_URL", "http://quillmoor.invalid/t"}},
         .err = "<ts> Error getting token: Post \"http://quillmoor.invalid/t\": " +
                bad_proxy_error + "\n"},
        {.name = "proxy setting that curl refuses",
         .env = {{"http_proxy", "http://pu:SECRET@bad!host:3128"},
                 {"KEYCLOAK_TOKEN_URL", "http://quillmoor.invalid/t"}},
         .err = "<ts> Error getting token: Post \"http://quillmoor.invalid/t\": " +
                std::string(kCurlCause) + "\n"},
        {.name = "bad proxy setting that no request would use",
         .env = {{"HTTP_PROXY", bad_proxy}, {"HTTPS_PROXY", bad_proxy}},
         .status = 0,
         .out = "Run Created:  r-1\n"},
    });
}

TEST_F(HostileRepliesTest, AOneShotResultThatCannotBeWrittenFailsTheRun) {
    const std::string lost =
        "<ts> Error writing output: write /dev/stdout: " + platform::system_text(ENOSPC) + "\n";
    run_rows({
        {.name = "init", .stdout_to_full_device = true, .err = lost},
        {.name = "close", .command = Command::close, .stdout_to_full_device = true, .err = lost},
        {.name = "upload", .command = Command::upload, .stdout_to_full_device = true, .err = lost},
    });
    // The run was made; only its id was lost.
    EXPECT_EQ(requests_to(kRunsPath).size(), 2u);
    EXPECT_EQ(requests_to(kProcessPath).size(), 1u);
}

TEST_F(HostileRepliesTest, NeverFollowsARedirectFromHttpsToHttp) {
    std::string error;
    auto certificates = make_test_certificates(workdir.path(), error);
    ASSERT_TRUE(error.empty()) << error;
    const std::string plain = server.url();
    auto nginx = start_nginx(workdir.path(), certificates, error,
                             "    location = /token { return 200 '{\"access_token\":\"t\"}'; }\n"
                             "    location = /downgrade { return 307 " +
                                 plain +
                                 "/token; }\n"
                                 "    location /api/ { return 307 " +
                                 plain + "$request_uri; }\n");
    ASSERT_TRUE(nginx) << error;
    const std::string tls = "https://127.0.0.1:" + std::to_string(nginx->port());
    const std::map<std::string, std::string> over_tls = {{"SSL_CERT_FILE", certificates.ca},
                                                         {"KEYCLOAK_TOKEN_URL", tls + "/token"},
                                                         {"QUILLMOOR_API_URL", tls + "/api"},
                                                         {"API_BASE_URL", tls + "/api"}};
    auto with = [&](std::map<std::string, std::string> env,
                    const std::map<std::string, std::string>& more) {
        for (const auto& [name, value] : more)
            env[name] = value;
        return env;
    };
    const std::string refused = "\": redirect from https to http refused\n";
    run_rows({
        {.name = "sign-in form",
         .env = with(over_tls, {{"KEYCLOAK_TOKEN_URL", tls + "/downgrade"}}),
         .err = "<ts> Error getting token: Post \"{server}/token" + refused},
        {.name = "run creation",
         .env = over_tls,
         .out = "Error to send request: Post \"{server}" + std::string(kRunsPath) + refused},
        {.name = "upload",
         .command = Command::upload,
         .env = over_tls,
         .err = "<ts> Error uploading file: Post \"{server}" + std::string(kUploadPath) + refused},
    });

    auto env = with(environment(), over_tls);
    auto agent = start_watching(env);
    drop_file("a.xml");
    EXPECT_TRUE(agent->wait_for_error(
        expand("Error uploading file: Post \"{server}" + std::string(kUploadPath) + refused),
        kBound))
        << agent->err();
    EXPECT_FALSE(agent->wait(0ms)) << "the watch mode ended";
    agent.reset();
    // Neither the password form nor the token and the file went out in clear text.
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(HostileRepliesTest, TheWatchModeLogsEachFaultAndGoesOnInLittleMemory) {
    auto agent = start_watching(environment());
    ASSERT_TRUE(agent->wait_for_error(kNoEnvText, kBound)) << agent->err();
    ASSERT_EQ(mask_log_prefixes(agent->err()),
              "<ts> No .env file found, using system environment variables.\n");
    struct WatchRow {
        std::string name;
        std::string path;
        ScriptedReply reply;
        std::string logged;  // empty: the file goes through
    };
    const WatchRow rows[] = {
        {"token reply that unpacks without end", "/token", gzip_bomb(200),
         "Error getting token: Post \"{server}/token\": reply body exceeds 1 MiB\n"},
        {"refused sign-in with a body without end", "/token", endless_x(401),
         "Error getting token: request error: " + kMiB + "\n"},
        {"upload reply of a gibibyte", kUploadPath, announced_gibibyte(200),
         "Error uploading file: error decoding upload response: Post \"{server}" +
             std::string(kUploadPath) + "\": reply body exceeds 1 MiB\n"},
        {"refused processing that unpacks without end", kProcessPath, gzip_bomb(500),
         "Error uploading file: error processing files: " + kMiB + "\n"},
        {"processing accepted with a gibibyte that never comes", kProcessPath, unread_gibibyte(),
         ""},
        {"token reply cut in its header block", "/token", cut_header_block(),
         "Error getting token: Post \"{server}/token\": " + kUnexpectedEof + "\n"},
        {"processing reply cut in its header block", kProcessPath, cut_header_block(),
         "Error uploading file: Post \"{server}" + std::string(kProcessPath) +
             "\": " + kUnexpectedEof + "\n"},
        {"an ordinary file after all that", kUploadPath, json_reply(200, R"(["f9"])"), ""},
    };
    int file = 0;
    size_t completed = 0;
    for (const WatchRow& row : rows) {
        SCOPED_TRACE(row.name);
        queue(row.path, row.reply);
        drop_file("f" + std::to_string(++file) + ".xml");
        auto started = Clock::now();
        if (row.logged.empty()) {
            ++completed;
            EXPECT_TRUE(agent->wait_until(
                [&](const std::string& out, const std::string&) {
                    return count_of(out, "✅ Upload completed!") == completed;
                },
                kBound))
                << agent->out();
        } else {
            EXPECT_TRUE(agent->wait_for_error(expand(row.logged), kBound))
                << agent->err().substr(0, 2000);
        }
        EXPECT_LT(Clock::now() - started, kBound);
    }

    // The processing connection whose body was left unread was closed, not kept for reuse.
    auto processing = requests_to(kProcessPath);
    ASSERT_GE(processing.size(), 3u);
    EXPECT_TRUE(server.wait_for_connection_end(processing[1].connection, kBound));
    EXPECT_EQ(count_of(agent->out(), "✅ Process completed!"), 2u);
    EXPECT_EQ(count_of(agent->err(), "Error "), 6u);

    // The peak so far, read while the agent still runs.
    std::istringstream status(proc_field(agent->pid(), "status", "VmHWM:"));
    long peak = 0;
    status >> peak;
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kPeakMemoryKiB) << "peak resident memory in KiB";
    // The agent gave up the core-file limit the runner gave it.
    std::istringstream limits(proc_field(agent->pid(), "limits", "Max core file size"));
    std::string soft;
    std::string hard;
    limits >> soft >> hard;
    EXPECT_EQ(soft, "0");
    EXPECT_EQ(hard, "0");
    EXPECT_FALSE(agent->wait(0ms)) << "the watch mode ended";
}

TEST_F(HostileRepliesTest, TheWatchModeLogsLeakFreeUrlAndProxyFailures) {
    struct WatchRow {
        std::string name;
        std::map<std::string, std::string> env;
        std::string answers;
        std::string logged;
    };
    const WatchRow rows[] = {
        {"upload URL that the organization breaks",
         {{"API_BASE_URL", "http://u:SECRET@{host}/api"}},
         "alice\nsecret\nac%zz\nshop\nweb\n",
         "Error uploading file: parse \"http://u:***@{host}/api/orgs/ac%zz/projects/shop/repos/"
         "web/files/upload\": invalid URL escape \"%zz\"\n"},
        {"proxy setting that does not parse",
         {{"API_BASE_URL", "http://quillmoor.invalid/api"},
          {"HTTP_PROXY", "http://pu:SECRET%@proxy.invalid:3128"}},
         kAnswers,
         "Error uploading file: Post \"http://quillmoor.invalid/api/orgs/acme/projects/shop/repos/"
         "web/files/upload\": invalid proxy address \"http://pu:***@proxy.invalid:3128\": parse "
         "\"http://pu:***@proxy.invalid:3128\": invalid URL escape in password\n"},
    };
    for (const WatchRow& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(workdir.path() / "in");
        fs::remove(workdir.path() / "config.json");
        auto env = environment();
        for (const auto& [name, value] : row.env)
            env[name] = expand(value);
        auto agent = start_watching(env, row.answers);
        drop_file("a.xml");
        EXPECT_TRUE(agent->wait_for_error(expand(row.logged), kBound)) << agent->err();
        EXPECT_FALSE(agent->wait(0ms)) << "the watch mode ended";
        RunResult ended = agent->stop(SIGTERM);
        EXPECT_EQ(ended.out.find(kSecret), std::string::npos);
        EXPECT_EQ(ended.err.find(kSecret), std::string::npos);
    }
}

}  // namespace
}  // namespace testsupport
