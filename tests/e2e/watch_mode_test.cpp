// End to end: the watch mode signs in with piped answers, then handles what appears in the folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/agent_fixture.h"
#include "platform/error.h"
#include "platform/output.h"
#include "platform/system/fd.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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
        replies.set(kUploadPath, json_reply(200, R"(["f1"])"));
        replies.set(kProcessPath, json_reply(200, ""));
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

    fs::path in() const { return workdir.path() / "in"; }
};

TEST_F(WatchModeTest, CreatesTheFolderWithItsParentsAndHandlesACopiedFile) {
    auto agent = start_watching("deep/er/in");
    write_file(workdir.path() / "deep/er/in/report.xml", "<testsuite tests=\"1\"/>\n");
    ASSERT_TRUE(agent->wait_for_both("✅ Upload completed!\n", kNoEnvText, kWait))
        << agent->out() << agent->err();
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
         "<ts> Error to create folder: mkdir /proc/dravel-missing: " +
             platform::system_text(ENOENT) + "\n"},
        // The status query fails with something other than a missing path: nothing is created
        // and the watcher refuses the path with the system's text alone.
        {"plain/in", "Repository: ", "<ts> " + platform::system_text(ENOTDIR) + "\n"},
        // A file is no folder to watch: refused at once, not watched for entries it never has.
        {"plain", "Repository: ", "<ts> " + platform::system_text(ENOTDIR) + "\n"},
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
    ASSERT_TRUE(agent->wait_for_error(kNoEnvText, kWait)) << agent->err();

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
    ASSERT_TRUE(agent->wait_for_both("✅ Upload completed!\n",
                                     "Error uploading file: read in/fifo.xml", kWait))
        << agent->out() << agent->err();

    EXPECT_EQ(detected(*agent), (std::vector<std::string>{"fifo.xml", "after.xml"}));
    EXPECT_EQ(uploaded(), std::vector<std::string>{"after.xml"});
    EXPECT_EQ(
        mask_log_prefixes(agent->err()),
        std::string(kNoEnv) + "<ts> Error uploading file: read in/fifo.xml: not a regular file\n");
}

// Whether the process holds `capability` in its effective set, from /proc/PID/status.
bool has_capability(pid_t pid, int capability) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) & (1ULL << capability)) != 0;
    }
    return false;
}

// A writer of a file in the watched folder: pieces written one after another, with a pause
// between two while the file stays open.
struct SlowWriter {
    std::string name;
    std::vector<std::string> pieces;
    std::chrono::milliseconds pause;
    bool lease_refused;  // the agent runs without CAP_LEASE and the file has another owner

    friend void PrintTo(const SlowWriter& writer, std::ostream* out) { *out << writer.name; }
};

std::vector<std::string> appends_of_a_test_run() {
    std::vector<std::string> appends;
    for (int i = 0; i < 10; ++i)
        appends.push_back("<testcase name=\"t" + std::to_string(i) + "\"/>\n");
    return appends;
}

// A file is read only once its writer is done: the kernel's read lease tells an open writer
// from a pause, and where no lease can be taken the file must hold still for half a second.
class SlowWriterTest : public WatchModeTest, public ::testing::WithParamInterface<SlowWriter> {};

TEST_P(SlowWriterTest, TheFileIsUploadedWholeAndOnceAfterItsWriterIsDone) {
    const SlowWriter& row = GetParam();
    if (row.lease_refused && (::geteuid() != 0 || !has_capability(::getpid(), CAP_SETPCAP)))
        GTEST_SKIP() << "needs root, to give the file to another owner and CAP_LEASE away";
    RunOptions options;
    options.env = environment_with_folder("in");
    options.cwd = workdir.path();
    options.stdin_data = kAnswers;
    fs::path program = DRAVEL_AGENT_PATH;
    if (row.lease_refused) {
        // Root without CAP_LEASE may take a lease on its own files only (fcntl(2)).
        program = "/usr/bin/setpriv";
        options.args = {"--bounding-set=-lease", DRAVEL_AGENT_PATH};
    }
    BackgroundProcess agent(program, options);
    ASSERT_TRUE(wait_for_watches(agent.pid(), 1)) << agent.out() << agent.err();
    ASSERT_EQ(has_capability(agent.pid(), CAP_LEASE), !row.lease_refused);

    const fs::path path = in() / "slow.xml";
    platform::system::Fd writer(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(writer);
    if (row.lease_refused) {
        ASSERT_EQ(::fchown(writer.get(), 65534, 65534), 0);
    }
    std::string whole;
    for (size_t i = 0; i < row.pieces.size(); ++i) {
        if (i > 0)
            std::this_thread::sleep_for(row.pause);
        ASSERT_TRUE(platform::write_all(writer.get(), row.pieces[i]));
        whole += row.pieces[i];
    }
    // What shows that the agent waited for the writer is the upload below: every piece, in one
    // body. (That nothing was asked for meanwhile would hold for a merely slow agent too.)
    writer.reset();

    ASSERT_TRUE(wait_for_uploads(agent, 1)) << agent.out() << agent.err();
    // A file made after it shows that its one create event was handled once.
    write_file(in() / "marker.xml", "<testsuite/>");
    ASSERT_TRUE(wait_for_uploads(agent, 2)) << agent.out() << agent.err();
    const std::vector<std::string> both = {"slow.xml", "marker.xml"};
    EXPECT_EQ(detected(agent), both);
    EXPECT_EQ(uploaded(), both);
    auto uploads = requests_to(kUploadPath);
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_NE(uploads[0].body.find("\r\n\r\n" + whole + "\r\n--"), std::string::npos)
        << uploads[0].body;
    EXPECT_EQ(requests_to("/token").size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, SlowWriterTest,
    ::testing::Values(SlowWriter{"PauseOf1200ms",
                                 {"<testsuite tests=\"2\">\n<testcase name=\"a\"/>\n",
                                  "<testcase name=\"b\"/>\n</testsuite>\n"},
                                 1200ms,
                                 false},
                      SlowWriter{"AppendEvery200msFor2s", appends_of_a_test_run(), 200ms, false},
                      SlowWriter{"AppendEvery200msFor2sWithoutALease", appends_of_a_test_run(),
                                 200ms, true}),
    [](const ::testing::TestParamInfo<SlowWriter>& info) { return info.param.name; });

// While the agent waits for one file's writer, the team's other tools write on in the folder:
// more writes to other files than the kernel's queue of the watcher holds, alternating so
// that the kernel cannot merge them. None of them crowds out the file that comes next.
TEST_F(WatchModeTest, WritesElsewhereWhileAFileIsHeldCrowdOutNoNewFile) {
    fs::create_directories(in());
    write_file(in() / "a.log", "");
    write_file(in() / "b.log", "");
    auto agent = start_watching();
    platform::system::Fd held(
        ::open((in() / "held.xml").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(held);
    ASSERT_TRUE(platform::write_all(held.get(), "<testsuite>\n"));
    {
        platform::system::Fd a(::open((in() / "a.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        platform::system::Fd b(::open((in() / "b.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        ASSERT_TRUE(a && b);
        const std::size_t writes = inotify_queue_length() + 1000;
        for (std::size_t i = 0; i < writes; ++i)
            ASSERT_EQ(::write((i % 2 == 0 ? a : b).get(), "x", 1), 1);
    }
    write_file(in() / "next.xml", "<testsuite/>");
    ASSERT_TRUE(platform::write_all(held.get(), "</testsuite>\n"));
    held.reset();

    ASSERT_TRUE(wait_for_uploads(*agent, 2)) << agent->out() << agent->err();
    const std::vector<std::string> both = {"held.xml", "next.xml"};
    EXPECT_EQ(detected(*agent), both);
    EXPECT_EQ(uploaded(), both);
    // Nothing was lost: the whole of standard error, once the agent has ended, holds no
    // overflow line.
    RunResult ended = agent->stop(SIGTERM);
    EXPECT_EQ(count_of(ended.err, "overflow"), 0u) << ended.err;
}

// The raw control bytes in `text` other than the line feeds that end its lines: bytes 0x00-0x1F
// and 0x7F, and C1 controls (0xC2 0x80-0x9F).
std::string raw_controls(const std::string& text) {
    std::string found;
    for (size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                  (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80;
        if ((byte < 0x20 && byte != '\n') || byte == 0x7F || c1)
            found += testing::PrintToString(text.substr(i, c1 ? 2 : 1));
    }
    return found;
}

// Whoever drops a file chooses its name: a name with a control character is printed quoted, so
// it can neither print a line of the agent's own nor steer the terminal; the name sent with the
// file is unchanged, and every other name prints as it is.
TEST_F(WatchModeTest, NamesWithControlCharactersArePrintedQuoted) {
    auto agent = start_watching();
    struct Row {
        std::string name;
        std::string shown;
        std::string sent;  // in the file part's Content-Disposition, by the multipart rules
    };
    const Row rows[] = {
        {"x.xml\n✅ Upload completed!", R"("x.xml\n✅ Upload completed!")",
         "x.xml%0A✅ Upload completed!"},
        {"\x1b[31mred.xml", R"("\x1b[31mred.xml")", "\x1b[31mred.xml"},
        {"next\xc2\x85line \"q\".xml", R"("next\u0085line \"q\".xml")",
         "next\xc2\x85line \\\"q\\\".xml"},
        {"plain \"q\" ✓.xml", "plain \"q\" ✓.xml", "plain \\\"q\\\" ✓.xml"},
    };
    size_t files = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.shown);
        write_file(in() / row.name, "<testsuite/>");
        ++files;
        ASSERT_TRUE(agent->wait_for_output("New File Detected: " + row.shown +
                                               "\n🔑 Access Token Obtained\n📂 Files sent: [f1]\n"
                                               "✅ Process completed!\n✅ Upload completed!\n",
                                           kWait))
            << agent->out();
    }
    // The path in an error line is quoted the same way.
    ASSERT_EQ(mkfifo((in() / "fifo\t.xml").c_str(), 0600), 0);
    ASSERT_TRUE(agent->wait_for_both(
        "New File Detected: \"fifo\\t.xml\"\n",
        "Error uploading file: read \"in/fifo\\t.xml\": not a regular file\n", kWait))
        << agent->out() << agent->err();

    RunResult ended = agent->stop(SIGTERM);
    EXPECT_EQ(raw_controls(ended.out), "");
    EXPECT_EQ(raw_controls(ended.err), "");
    // No forged line: one completion line per uploaded file.
    EXPECT_EQ(count_of(ended.out, "\n✅ Upload completed!\n"), files) << ended.out;
    // What is sent keeps its own rules.
    auto uploads = requests_to(kUploadPath);
    ASSERT_EQ(uploads.size(), files);
    for (size_t i = 0; i < files; ++i) {
        EXPECT_NE(uploads[i].body.find("name=\"file\"; filename=\"" + rows[i].sent + "\"\r\n"),
                  std::string::npos)
            << uploads[i].body;
    }
}

TEST_F(WatchModeTest, LaterFilesGoOverAConnectionTheFirstOneLeftOpen) {
    replies.set(kProcessPath, json_reply(200, "{}"));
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

// A service may read an upload whole and then close the kept connection it came on without a
// reply, with a FIN or with a reset (a restart, a proxy's idle timeout). It may have stored the
// file by then, so the upload is never sent a second time: the file fails as any upload without
// a reply does, and the next file goes on as usual.
class ConnectionLostAfterUploadTest : public WatchModeTest,
                                      public ::testing::WithParamInterface<bool> {};

TEST_P(ConnectionLostAfterUploadTest, TheUploadIsSentOnceAndTheNextFileGoesOn) {
    const bool reset = GetParam();
    ScriptedReply lost;
    lost.drop_without_reply = !reset;
    lost.reset_without_reply = reset;
    queue(kUploadPath, json_reply(200, R"(["f1"])"));
    queue(kUploadPath, lost);
    auto agent = start_watching();
    const std::vector<std::string> names = {"r1.xml", "r2.xml", "r3.xml"};
    for (const std::string& name : names)
        write_file(in() / name, "<testsuite name=\"" + name + "\"/>");
    ASSERT_TRUE(agent->wait_until(
        [](const std::string& out, const std::string& err) {
            return count_of(out, "✅ Upload completed!") + count_of(err, "Error uploading file:") >=
                   3;
        },
        kWait))
        << agent->out() << agent->err();
    RunResult ended = agent->stop(SIGTERM);

    EXPECT_EQ(uploaded(), names) << "r2.xml's upload must reach the service exactly once";
    auto uploads = requests_to(kUploadPath);
    ASSERT_EQ(uploads.size(), 3u);
    // Only a kept connection is at stake: r2.xml's upload went over the one r1.xml used.
    EXPECT_EQ(uploads[1].connection, uploads[0].connection);
    const std::string done =
        "🔑 Access Token Obtained\n📂 Files sent: [f1]\n"
        "✅ Process completed!\n✅ Upload completed!\n";
    EXPECT_TRUE(ended.out.ends_with("New File Detected: r1.xml\n" + done +
                                    "New File Detected: r2.xml\n🔑 Access Token Obtained\n"
                                    "New File Detected: r3.xml\n" +
                                    done))
        << ended.out;
    // One line for r2.xml, in the agent's framing of a failed request; the cause is the
    // transport's own text.
    const std::string err = mask_log_prefixes(ended.err);
    const std::string line =
        "<ts> Error uploading file: Post \"" + server.url(kUploadPath) + "\": ";
    EXPECT_TRUE(err.starts_with(kNoEnv + line)) << err;
    EXPECT_EQ(count_of(err, "\n"), 2u) << err;
    EXPECT_EQ(requests_to(kProcessPath).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Closes, ConnectionLostAfterUploadTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithAReset" : "WithAFin";
                         });

// A kept connection that the service closed while it lay idle is no request lost: the next
// file's requests go over a fresh connection, and every file is uploaded once.
TEST_F(WatchModeTest, AKeptConnectionClosedWhileIdleIsReplacedAndEveryFileUploadedOnce) {
    ScriptedReply processed = json_reply(200, "");
    processed.close_when_idle = true;
    queue(kProcessPath, processed);
    auto agent = start_watching();
    write_file(in() / "first.xml", "<testsuite/>");
    ASSERT_TRUE(wait_for_uploads(*agent, 1)) << agent->out() << agent->err();
    auto first = server.requests();
    ASSERT_TRUE(server.wait_for_connection_end(first.back().connection, kWait));

    write_file(in() / "second.xml", "<testsuite/>");
    ASSERT_TRUE(wait_for_uploads(*agent, 2)) << agent->out() << agent->err();
    EXPECT_EQ(uploaded(), (std::vector<std::string>{"first.xml", "second.xml"}));
    EXPECT_EQ(requests_to(kProcessPath).size(), 2u);
    auto all = server.requests();
    // A token, the upload and the processing request, on a connection of their own.
    ASSERT_EQ(all.size(), first.size() + 3);
    for (size_t i = first.size(); i < all.size(); ++i)
        EXPECT_GT(all[i].connection, first.back().connection) << all[i].target;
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
        // The watch is gone from the kernel: a file where the folder was, or in the folder where
        // it went, can never be reported, however long one waited. A folder made again is not
        // watched again either.
        ASSERT_TRUE(wait_for_watches(agent->pid(), 0));
        fs::path again = moved ? workdir.path() / "elsewhere" : in();
        fs::create_directories(again);
        write_file(again / "late.xml", "<testsuite/>");
        EXPECT_EQ(inotify_watch_count(agent->pid()), 0);
        EXPECT_FALSE(agent->wait(0ms)) << "the agent ended";
        RunResult ended = agent->stop(SIGTERM);
        EXPECT_EQ(count_of(ended.out, "New File Detected"), 0u) << ended.out;
    }
}

// While the agent waits for one file's writer, two more files are held behind it. Then the folder
// goes (moved away, or removed) and a new folder of the same name gets files of the same names,
// as a CI job that rotates its results folder does. No file is uploaded, nothing of the new
// folder is opened, and the end of the watch is said once. A removed folder whose file is still
// open is reported by the kernel only once that file is closed: the agent must see for itself.
TEST_F(WatchModeTest, AFolderMadeAgainUnderTheWatchedNameIsNeverRead) {
    const std::string ended_line =
        "Error: watched folder in was removed or moved; no further files will be handled\n";
    for (bool moved : {true, false}) {
        SCOPED_TRACE(moved ? "moved" : "removed");
        fs::remove_all(in());
        fs::remove_all(workdir.path() / "elsewhere");
        fs::remove(workdir.path() / "config.json");
        fs::create_directories(in());
        auto agent = start_watching();
        platform::system::Fd held(
            ::open((in() / "held.xml").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_TRUE(held);
        ASSERT_TRUE(platform::write_all(held.get(), "<testsuite old=\"1\">\n"));
        write_file(in() / "a.xml", "<testsuite old=\"1\"/>");
        write_file(in() / "b.xml", "<testsuite old=\"1\"/>");

        if (moved)
            fs::rename(in(), workdir.path() / "elsewhere");
        else
            fs::remove_all(in());
        fs::create_directory(in());
        // Any open of the new folder's files other than the test's own writes.
        platform::system::Fd reads(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        ASSERT_TRUE(reads);
        ASSERT_GE(::inotify_add_watch(reads.get(), in().c_str(), IN_ACCESS | IN_CLOSE_NOWRITE), 0);
        for (const char* name : {"held.xml", "a.xml", "b.xml"})
            write_file(in() / name, "<testsuite new=\"1\"/>");

        ASSERT_TRUE(agent->wait_for_error(ended_line, kWait)) << agent->out() << agent->err();
        // Whatever the agent would do with the new files it does at once; nothing may come.
        EXPECT_FALSE(agent->wait_until(
            [](const std::string& out, const std::string&) {
                return out.find("New File Detected") != std::string::npos;
            },
            1500ms))
            << agent->out();
        // Its writer done, the old file lets the kernel report the removal: no second line.
        held.reset();
        ASSERT_TRUE(wait_for_watches(agent->pid(), 0));
        RunResult ended = agent->stop(SIGTERM);
        EXPECT_EQ(count_of(ended.err, ended_line), 1u) << ended.err;
        EXPECT_EQ(count_of(ended.out, "New File Detected"), 0u) << ended.out;
        EXPECT_EQ(uploaded(), std::vector<std::string>{});
        alignas(struct inotify_event) char buffer[4096];
        EXPECT_LT(::read(reads.get(), buffer, sizeof buffer), 0)
            << "a file of the new folder was read";
    }
}

// The kernel's queue overflows while the agent is stopped. Once it runs again, the overflow is
// logged as it is read, not after the files held before it are handled (half a second each at
// least). The kernel fixes an instance's queue length when the instance is made, so the length is
// lowered only from the agent's token request at sign-in until its instance exists: every other
// process that makes an instance meanwhile gets the short queue too.
class KernelQueueOverflowTest : public WatchModeTest {
  protected:
    static constexpr const char* kLength = "/proc/sys/fs/inotify/max_queued_events";
    // Held from the lowering to the restoring: the suites of other builds, run at the same
    // time, must not take the short length for the one to restore.
    static constexpr const char* kLock = "/tmp/dravel-inotify-queue-length.lock";
    static constexpr int kShortQueue = 16;
    static constexpr int kKernelDefault = 16384;

    // The fixture's TearDown has stopped the server by now, so no reply is being made.
    ~KernelQueueOverflowTest() override { restore(); }

    ScriptedReply default_reply(const std::string& path) const override {
        if (path == "/token" && lower_once_.exchange(false)) {
            std::lock_guard lock(length_mutex_);
            lock_ = platform::system::Fd(::open(kLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
            if (lock_ && ::flock(lock_.get(), LOCK_EX) == 0) {
                std::ifstream(kLength) >> saved_length_;
                // Left short by a run that was killed meanwhile: the kernel's default it is.
                if (saved_length_ <= kShortQueue)
                    saved_length_ = kKernelDefault;
                std::ofstream(kLength) << kShortQueue;
            }
        }
        return WatchModeTest::default_reply(path);
    }

    void restore() {
        std::lock_guard lock(length_mutex_);
        if (saved_length_ > 0)
            std::ofstream(kLength) << saved_length_;
        saved_length_ = 0;
        lock_.reset();
    }

    mutable std::atomic<bool> lower_once_ = true;
    mutable std::mutex length_mutex_;
    mutable platform::system::Fd lock_;
    mutable int saved_length_ = 0;
};

TEST_F(KernelQueueOverflowTest, IsLoggedWhenReadNotBehindTheHeldFiles) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to lower the kernel's queue length for a moment";
    fs::create_directories(in());
    auto agent = start_agent_with(kAnswers, environment_with_folder("in"));
    // Polled tightly: the short length must not outlive the moment it is needed for.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (inotify_watch_count(agent->pid()) < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100us);
    restore();
    ASSERT_EQ(inotify_watch_count(agent->pid()), 1) << agent->out() << agent->err();

    ASSERT_EQ(::kill(agent->pid(), SIGSTOP), 0);
    ASSERT_TRUE(eventually(
        [&] {
            std::ifstream stat("/proc/" + std::to_string(agent->pid()) + "/stat");
            std::string pid, name, state;
            stat >> pid >> name >> state;
            return state == "T";
        },
        kWait));
    for (int i = 0; i < kShortQueue + 4; ++i)
        write_file(in() / ("r" + std::to_string(i) + ".xml"), "<testsuite/>");
    ASSERT_EQ(::kill(agent->pid(), SIGCONT), 0);

    const std::string overflow_line =
        "Error: inotify event queue overflowed; some events were lost\n";
    ASSERT_TRUE(agent->wait_for_error(overflow_line, kWait)) << agent->err();
    // Each file takes half a second at least before it is announced: behind the sixteen held
    // files the line would come after all of them.
    EXPECT_LE(count_of(agent->out(), "New File Detected"), 1u) << agent->out();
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
    // Nothing at all on standard error: only the whole stream, once it has ended, shows that.
    EXPECT_EQ(agent->stop(SIGTERM).err, "");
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
    // Not even the well-formed first line is used: the sign-in has no token address, and the
    // log says why.
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(mask_log_prefixes(result.err),
              "<ts> Error loading .env file: line 3, column 13: a variable name without \"=\" or "
              "\":\"; using system environment variables.\n"
              "<ts> Error getting token: Post \"\": unsupported protocol scheme \"\" "
              "(KEYCLOAK_TOKEN_URL is empty)\n");
    EXPECT_TRUE(requests_to("/token").empty());
}

}  // namespace
}  // namespace testsupport
