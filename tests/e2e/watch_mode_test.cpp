// End to end: the watch mode signs in with piped answers, then handles what appears in the folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "e2e/agent_fixture.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kAnswers = "alice\nsecret\nacme\nshop\nweb\n";

// Nothing is printed when watching begins, so the kernel's own account of the process's watches
// is looked at instead.
bool wait_for_watches(pid_t pid, int expected) {
    return eventually([&] { return inotify_watch_count(pid) == expected; }, kWait);
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

class WatchModeTest : public AgentTest {
  protected:
    void SetUp() override {
        AgentTest::SetUp();
        replies[kUploadPath] = json_reply(200, R"(["f1"])");
        replies[kProcessPath] = json_reply(200, "");
    }

    std::map<std::string, std::string> environment_with_folder(const std::string& folder) const {
        auto env = environment();
        env["WATCHED_FOLDER"] = folder;
        return env;
    }

    /// Signs in, waits until the folder is watched, and returns the running agent.
    std::unique_ptr<BackgroundProcess> start_watching(const std::string& folder = "in") {
        auto agent = start_agent_with(kAnswers, environment_with_folder(folder));
        EXPECT_TRUE(wait_for_watches(agent->pid(), 1)) << agent->out() << agent->err();
        return agent;
    }

    /// Waits until `count` files were handled to their end.
    static bool wait_for_uploads(BackgroundProcess& agent, size_t count,
                                 std::chrono::milliseconds timeout = kWait) {
        return agent.wait_until(
            [count](const std::string& out, const std::string&) {
                return count_of(out, "✅ Upload completed!") >= count;
            },
            timeout);
    }

    /// The names after "New File Detected:", in the order printed.
    static std::vector<std::string> detected(const BackgroundProcess& agent) {
        std::vector<std::string> names;
        static const std::regex line("New File Detected: (.*)");
        std::string out = agent.out();
        for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
            names.push_back((*it)[1].str());
        return names;
    }

    /// The file names of the uploads the service received, in order.
    std::vector<std::string> uploaded() const {
        std::vector<std::string> names;
        static const std::regex name("name=\"file\"; filename=\"([^\"]*)\"");
        for (const auto& request : requests_to(kUploadPath)) {
            std::smatch match;
            if (std::regex_search(request.body, match, name))
                names.push_back(match[1].str());
        }
        return names;
    }

    fs::path in() const { return workdir.path() / "in"; }
};

TEST_F(WatchModeTest, CreatesTheFolderWithItsParentsAndHandlesACopiedFile) {
    auto agent = start_watching("deep/er/in");
    write_file(workdir.path() / "deep/er/in/report.xml", "<testsuite tests=\"1\"/>\n");
    ASSERT_TRUE(wait_for_uploads(*agent, 1)) << agent->out() << agent->err();
    EXPECT_EQ(agent->out(),
              "Username or email: Enter your password: Organization: Project: Repository: "
              "Folder not found. Creating: deep/er/in\n"
              "New File Detected: report.xml\n🔑 Access Token Obtained\n📂 Files sent: [f1]\n"
              "✅ Process completed!\n✅ Upload completed!\n");
    EXPECT_EQ(mask_log_prefixes(agent->err()), kNoEnv);
    auto uploads = requests_to(kUploadPath);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_NE(uploads[0].body.find("<testsuite tests=\"1\"/>\n"), std::string::npos);
    EXPECT_EQ(requests_to(kProcessPath).size(), 1u);
    // One token for the sign-in, a fresh one for the file.
    EXPECT_EQ(requests_to("/token").size(), 2u);
}

TEST_F(WatchModeTest, SetupFailuresEndWithStatusOne) {
    write_file(workdir.path() / "plain", "not a folder");
    struct Row {
        std::string folder;
        std::string out_tail;
        std::string err_tail;
    };
    const Row rows[] = {
        {"/proc/dravel-missing/in", "Folder not found. Creating: /proc/dravel-missing/in\n",
         "<ts> Error to create folder: mkdir /proc/dravel-missing: No such file or directory\n"},
        // The status query fails with something other than a missing path: nothing is created
        // and the watcher refuses the path with the system's text alone.
        {"plain/in", "Repository: ", "<ts> Not a directory\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.folder);
        fs::remove(workdir.path() / "config.json");
        RunOptions options;
        options.env = environment_with_folder(row.folder);
        options.cwd = workdir.path();
        options.stdin_data = kAnswers;
        options.timeout = kWait;
        RunResult result = run_agent(options);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_TRUE(result.out.ends_with(row.out_tail)) << result.out;
        EXPECT_EQ(mask_log_prefixes(result.err), kNoEnv + row.err_tail);
    }
}

TEST_F(WatchModeTest, HandlesNewNamesOnlyAndSkipsFoldersAndVanishedFiles) {
    auto agent = start_watching();
    write_file(in() / "copied.xml", "copied");
    ASSERT_TRUE(wait_for_uploads(*agent, 1)) << agent->out() << agent->err();

    write_file(workdir.path() / "outside.xml", "moved");
    fs::rename(workdir.path() / "outside.xml", in() / "moved.xml");
    fs::rename(in() / "copied.xml", in() / "renamed.xml");
    write_file(workdir.path() / "target.xml", "linked");
    fs::create_symlink(workdir.path() / "target.xml", in() / "link.xml");
    fs::create_directory(in() / "sub");
    write_file(in() / "sub" / "inner.xml", "inside a subfolder");
    write_file(in() / "gone.xml", "removed at once");
    fs::remove(in() / "gone.xml");
    write_file(in() / "renamed.xml", "rewritten in place");
    // Files are handled strictly in order, so once the last one is done every earlier event
    // has had its turn.
    write_file(in() / "last.xml", "last");
    ASSERT_TRUE(agent->wait_for_output("New File Detected: last.xml", kWait)) << agent->out();
    ASSERT_TRUE(wait_for_uploads(*agent, 5)) << agent->out() << agent->err();

    std::vector<std::string> expected = {"copied.xml", "moved.xml", "renamed.xml", "link.xml",
                                         "last.xml"};
    EXPECT_EQ(detected(*agent), expected);
    EXPECT_EQ(uploaded(), expected);
    EXPECT_EQ(mask_log_prefixes(agent->err()), kNoEnv);
}

TEST_F(WatchModeTest, AFileThatCannotBeReadWholeIsLoggedAndTheNextOneHandled) {
    auto agent = start_watching();
    // A FIFO without a writer: a blocking open would stop the agent for good.
    ASSERT_EQ(mkfifo((in() / "fifo.xml").c_str(), 0600), 0);
    write_file(in() / "after.xml", "<testsuite/>");
    ASSERT_TRUE(wait_for_uploads(*agent, 1)) << agent->out() << agent->err();

    EXPECT_EQ(detected(*agent), (std::vector<std::string>{"fifo.xml", "after.xml"}));
    EXPECT_EQ(uploaded(), std::vector<std::string>{"after.xml"});
    EXPECT_EQ(
        mask_log_prefixes(agent->err()),
        std::string(kNoEnv) + "<ts> Error uploading file: read in/fifo.xml: not a regular file\n");
}

TEST_F(WatchModeTest, BurstOfFiftyIsHandledOneByOneInCreationOrder) {
    auto agent = start_watching();
    std::vector<std::string> names;
    for (int i = 0; i < 50; ++i) {
        names.push_back("r" + std::to_string(100 + i) + ".xml");
        write_file(in() / names.back(), "<testsuite/>");
    }
    ASSERT_TRUE(wait_for_uploads(*agent, 50, 120s)) << agent->out() << agent->err();
    EXPECT_EQ(detected(*agent), names);
    EXPECT_EQ(uploaded(), names);
    // One at a time: every file's upload and processing come before the next file's.
    auto all = server.requests();
    std::vector<std::string> order;
    for (const auto& request : all) {
        if (request.target == kUploadPath || request.target == kProcessPath)
            order.push_back(request.target == kUploadPath ? "U" : "P");
    }
    std::vector<std::string> alternating;
    for (int i = 0; i < 50; ++i)
        alternating.insert(alternating.end(), {"U", "P"});
    EXPECT_EQ(order, alternating);
}

TEST_F(WatchModeTest, LaterFilesGoOverAConnectionTheFirstOneLeftOpen) {
    replies[kProcessPath] = json_reply(200, "{}");
    auto agent = start_watching();
    write_file(in() / "first.xml", "<testsuite/>");
    ASSERT_TRUE(wait_for_uploads(*agent, 1)) << agent->out() << agent->err();
    const std::set<int> open = server.open_connections();
    const size_t earlier = server.requests().size();

    write_file(in() / "second.xml", "<testsuite/>");
    write_file(in() / "third.xml", "<testsuite/>");
    ASSERT_TRUE(wait_for_uploads(*agent, 3)) << agent->out() << agent->err();
    auto all = server.requests();
    // A token, the upload and the processing request for each file.
    ASSERT_EQ(all.size(), earlier + 6);
    for (size_t i = earlier; i < all.size(); ++i) {
        EXPECT_TRUE(open.contains(all[i].connection))
            << all[i].target << " came over connection " << all[i].connection;
    }
    EXPECT_EQ(mask_log_prefixes(agent->err()), kNoEnv);
}

TEST_F(WatchModeTest, FolderRemovedOrMovedAwayIsReportedAndTheAgentStaysUp) {
    for (bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "moved" : "removed");
        fs::remove_all(in());
        fs::remove_all(workdir.path() / "elsewhere");
        fs::remove(workdir.path() / "config.json");
        auto agent = start_watching();
        if (moved)
            fs::rename(in(), workdir.path() / "elsewhere");
        else
            fs::remove_all(in());
        ASSERT_TRUE(agent->wait_for_error(
            "Error: watched folder in was removed or moved; no further files will be handled\n",
            kWait))
            << agent->err();
        // The watch is gone from the kernel: nothing in either place can be seen any more.
        EXPECT_TRUE(wait_for_watches(agent->pid(), 0));
        fs::create_directory(moved ? workdir.path() / "elsewhere" / "sub" : in());
        EXPECT_FALSE(agent->wait(0ms)) << "the agent ended";
        EXPECT_EQ(detected(*agent), std::vector<std::string>{});
        agent->stop(SIGTERM);
    }
}

TEST_F(WatchModeTest, DotenvSuppliesWhatTheEnvironmentLacks) {
    auto env = environment();
    write_file(workdir.path() / ".env",
               "# endpoints of the local server\nexport KEYCLOAK_TOKEN_URL=" +
                   env["KEYCLOAK_TOKEN_URL"] + "\nWATCHED_FOLDER=./in # inbox\n");
    env.erase("KEYCLOAK_TOKEN_URL");
    auto agent = start_agent_with(kAnswers, env);
    ASSERT_TRUE(agent->wait_for_output("Folder not found. Creating: ./in\n", kWait))
        << agent->out() << agent->err();
    EXPECT_EQ(agent->err(), "");
    EXPECT_EQ(requests_to("/token").size(), 1u);
}

TEST_F(WatchModeTest, MalformedDotenvSetsNothing) {
    auto env = environment();
    write_file(workdir.path() / ".env",
               "KEYCLOAK_TOKEN_URL=" + env["KEYCLOAK_TOKEN_URL"] + "\nA=1\nNO SEPARATOR\nB=2\n");
    env.erase("KEYCLOAK_TOKEN_URL");
    RunOptions options;
    options.env = env;
    options.cwd = workdir.path();
    options.stdin_data = kAnswers;
    options.timeout = kWait;
    RunResult result = run_agent(options);
    // Not even the well-formed first line is used: the sign-in has no token address.
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(mask_log_prefixes(result.err)
                    .starts_with(std::string(kNoEnv) + "<ts> Error getting token: "))
        << result.err;
    EXPECT_TRUE(requests_to("/token").empty());
}

}  // namespace
}  // namespace testsupport
