// End to end: a marked password and a marked token, through every mode and through failing
// replies, must never show in what the agent prints, saves or exposes about itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <fstream>
#include <sstream>

#include "e2e/agent_fixture.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Both marks consist of letters, digits and hyphens, which form encoding leaves as they are. A
// plain text search therefore finds them in a request body as well as in output.
constexpr const char* kPassword = "pw-MARK-4711";
constexpr const char* kMarkedToken = "tok-MARK-0815";

// Reads to the end of the stream instead of asking for a size, which files under /proc report as
// zero. The zero bytes between the arguments of a command line are kept. A file that cannot be
// opened gives an empty text.
std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

::testing::AssertionResult free_of_marks(const std::string& text, const std::string& where) {
    // Stops at the first mark found and reports the whole text, so a failure shows where in the
    // output it stood.
    for (const char* mark : {kPassword, kMarkedToken}) {
        if (text.find(mark) != std::string::npos)
            return ::testing::AssertionFailure() << where << " shows " << mark << ":\n" << text;
    }
    return ::testing::AssertionSuccess();
}

// The kinds of failing reply, each given to one request.
std::vector<std::pair<std::string, ScriptedReply>> faults() {
    ScriptedReply cut;
    // Ends in the middle of a header name, so the reply never reaches its body.
    cut.raw = "HTTP/1.1 200 OK\r\nContent-Le";
    ScriptedReply broken = json_reply(200, R"(["f1","f2","f3"])");
    broken.drop_mid_body = true;
    ScriptedReply endless = json_reply(200, "");
    // JSON allows blanks before a value, so nothing in this body is wrong in itself; it just never
    // comes to an end.
    endless.repeat_without_end = std::string(std::size_t{64} * 1024, ' ');
    return {{"refused", json_reply(500, R"({"error":"boom"})")},
            {"cut in its header block", cut},
            {"broken off in its body", broken},
            {"endless body", endless}};
}

class SecretsTest : public WorkingServiceTest {
  protected:
    // The working service hands out the marked token, which the check of the Authorization header
    // below relies on.
    SecretsTest() : WorkingServiceTest(kMarkedToken) {}

    /// Every file below the working folder: config.json and whatever else the agent left.
    void expect_files_free_of_marks() const {
        for (const auto& entry : fs::recursive_directory_iterator(workdir.path())) {
            if (entry.is_regular_file()) {
                EXPECT_TRUE(free_of_marks(read_whole(entry.path()), entry.path().string()));
            }
        }
    }

    /// Every request carried the marked password or token only where it belongs.
    void expect_marks_only_where_they_belong() const {
        for (const auto& request : server.requests()) {
            bool is_token = request.target == "/token";
            bool has_password = request.body.find(kPassword) != std::string::npos;
            // Comparing the two flags checks both directions: a token request without the password
            // fails just like another request with it.
            EXPECT_EQ(has_password, is_token) << request.target;
            if (!is_token) {
                EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kMarkedToken);
            }
        }
    }
};

TEST_F(SecretsTest, OneShotRunsNeverShowThemThroughSuccessOrFailure) {
    const std::vector<std::string> sign_in = {"-u",   "alice", "-p",   kPassword, "-o",
                                              "acme", "-pr",   "shop", "-r",      "web"};
    // The head goes before the sign-in options and the tail after them. The paths are the requests
    // the mode makes, each of which gets its turn at failing.
    struct Mode {
        std::vector<std::string> head;
        std::vector<std::string> tail;
        std::vector<std::string> paths;
    };
    const Mode modes[] = {
        {{"init"}, {}, {"/token", kRunsPath}},
        {{"close"}, {"-runId", "r-1"}, {"/token", std::string(kRunsPath) + "/r-1"}},
        {{}, {"-mode", "X", "-file", "results.xml"}, {"/token", kUploadPath, kProcessPath}},
    };
    for (const Mode& mode : modes) {
        std::vector<std::string> args = mode.head;
        args.insert(args.end(), sign_in.begin(), sign_in.end());
        args.insert(args.end(), mode.tail.begin(), mode.tail.end());
        // First through success, then with each failing reply on each of the mode's requests.
        std::vector<std::pair<std::string, std::pair<std::string, ScriptedReply>>> cases = {
            {"", {"success", json_reply(0, "")}}};
        // Four faults for each path plus the success make 9 runs for init, 9 for close and 13 for
        // the upload, 31 in all.
        for (const std::string& path : mode.paths) {
            for (const auto& fault : faults())
                cases.push_back({path, fault});
        }
        for (const auto& [path, fault] : cases) {
            // The upload mode has no command word, so its trace starts with "-u".
            SCOPED_TRACE(args[0] + " " + path + " " + fault.first);
            // A run that failed early may have left a queued reply unused, and that would
            // otherwise answer a request of the next case.
            clear_queue();
            // The success case has an empty path and queues nothing, so the service gives its
            // usual replies; the reply stored with it is a mere filler.
            if (!path.empty())
                queue(path, fault.second);
            RunResult result = agent(args);
            // The endless body is what could hold the agent up until the time limit. The exit
            // status is not looked at, as it differs between the cases.
            EXPECT_FALSE(result.timed_out);
            EXPECT_TRUE(free_of_marks(result.out, "standard output"));
            EXPECT_TRUE(free_of_marks(result.err, "standard error"));
        }
    }
    // The runs share one working folder and one server, so a single check at the end covers what
    // all of them left and sent.
    expect_files_free_of_marks();
    expect_marks_only_where_they_belong();
}

TEST_F(SecretsTest, OneShotCommandLineHidesThePasswordWhileRunning) {
    // Held back until the server stops, so the agent is surely still running when its command
    // line is read, however slow the machine.
    ScriptedReply held = json_reply(201, R"({"id":"r-1"})");
    held.delay = 120s;
    queue(kRunsPath, held);
    // The password is given twice, as "-p" with a separate value and as "--p=" with the value
    // attached, so both spellings have to be hidden.
    auto agent = start_agent("", false,
                             {"init", "-u", "alice", "-p", kPassword, "-o", "acme", "-pr", "shop",
                              "-r", "web", std::string("--p=") + kPassword});
    // The second request is the one held back. Once it has arrived, the token exchange is over and
    // the agent is waiting for its reply.
    ASSERT_TRUE(server.wait_for_requests(2, kWait));
    std::string cmdline = read_whole(fs::path("/proc") / std::to_string(agent->pid()) / "cmdline");
    // An empty command line would pass the search for marks, so this first makes sure that there
    // was something to read.
    EXPECT_NE(cmdline.find("init"), std::string::npos);
    EXPECT_TRUE(free_of_marks(cmdline, "/proc/PID/cmdline"));
    RunResult result = agent->stop(SIGTERM);
    EXPECT_TRUE(free_of_marks(result.out + result.err, "output"));
}

TEST_F(SecretsTest, WatchModeNeverShowsThemWhileFilesSucceedAndFail) {
    auto env = environment();
    env["WATCHED_FOLDER"] = "in";
    auto agent = start_agent_with(std::string("alice\n") + kPassword + "\nacme\nshop\nweb\n", env);
    // The watch shows that the sign-in dialogue is over and the folder exists. A file written
    // before it might raise no event, and the wait below would run out.
    ASSERT_TRUE(eventually([&] { return inotify_watch_count(agent->pid()) == 1; }, kWait))
        << agent->out() << agent->err();

    // A file ends in "✅ Upload completed!" or in one logged error.
    auto handled = [](const std::string& out, const std::string& err) {
        // Success is announced on standard output and failures on standard error, so the sum over
        // both tells how many files are done.
        return count_of(out, "✅ Upload completed!") + count_of(err, "Error getting token:") +
               count_of(err, "Error uploading file:");
    };
    std::vector<std::pair<std::string, ScriptedReply>> cases = {{"", json_reply(0, "")}};
    for (const char* path : {"/token", kUploadPath, kProcessPath}) {
        for (const auto& fault : faults())
            cases.push_back({path, fault.second});
    }
    size_t files = 0;
    // One file at a time, so that the queued fault meets the requests of this file and not those
    // of another. The 13 cases become r1.xml to r13.xml.
    for (const auto& [path, fault] : cases) {
        SCOPED_TRACE(path);
        if (!path.empty())
            queue(path, fault);
        ++files;
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete before the wait begins.
        std::ofstream(workdir.path() / "in" / ("r" + std::to_string(files) + ".xml"))
            << "<testsuite tests=\"1\"/>\n";
        // The output grows over the whole run, so the count is compared with the number of files
        // written so far.
        ASSERT_TRUE(
            agent->wait_until([&](const std::string& out,
                                  const std::string& err) { return handled(out, err) >= files; },
                              kWait))
            << agent->out() << agent->err();
    }
    std::string cmdline = read_whole(fs::path("/proc") / std::to_string(agent->pid()) / "cmdline");
    EXPECT_TRUE(free_of_marks(cmdline, "/proc/PID/cmdline"));
    RunResult ended = agent->stop(SIGTERM);
    EXPECT_TRUE(free_of_marks(ended.out, "standard output"));
    EXPECT_TRUE(free_of_marks(ended.err, "standard error"));
    expect_files_free_of_marks();
    expect_marks_only_where_they_belong();
}

TEST_F(SecretsTest, WatchModeAtATerminalNeverShowsThem) {
    auto env = environment();
    env["WATCHED_FOLDER"] = "in";
    auto agent = start_agent_with("", env, true);
    ASSERT_TRUE(agent->wait_for_output("Username or email: ", kWait));
    agent->write_input("alice\r");
    ASSERT_TRUE(agent->wait_for_output("Enter your password: ", kWait));
    // Typed only once echo is off, as a person would after the prompt.
    ASSERT_TRUE(eventually(
        [&] {
            // No settings yet counts as echo still on, and the wait goes on.
            auto settings = agent->terminal_settings();
            return settings && (settings->c_lflag & ECHO) == 0;
        },
        kWait));
    // A carriage return is what the Enter key sends. The remaining answers follow in the same
    // write, each read by its own prompt.
    agent->write_input(std::string(kPassword) + "\racme\rshop\rweb\r");
    ASSERT_TRUE(eventually([&] { return inotify_watch_count(agent->pid()) == 1; }, kWait))
        << agent->out() << agent->err();
    std::ofstream(workdir.path() / "in" / "r.xml") << "<testsuite tests=\"1\"/>\n";
    ASSERT_TRUE(agent->wait_for_output("✅ Upload completed!", kWait)) << agent->out();
    RunResult ended = agent->stop(SIGTERM);
    // At a terminal this output also holds what the terminal echoed, so a password typed with echo
    // on would show up here.
    EXPECT_TRUE(free_of_marks(ended.out, "the terminal"));
    EXPECT_TRUE(free_of_marks(ended.err, "standard error"));
    expect_files_free_of_marks();
    expect_marks_only_where_they_belong();
}

}  // namespace
}  // namespace testsupport
