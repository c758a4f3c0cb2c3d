// The new-file handler, run in process against a recording server with its output captured.
#include "file/new_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>

#include "config/credentials.h"
#include "e2e/agent_fixture.h"
#include "file/watched_folder.h"
#include "platform/system/watch_reader.h"
#include "platform/system/watcher.h"
#include "support/scoped_environment.h"

namespace testsupport {
namespace {

// Points a standard descriptor at a file for the life of the object.
class CapturedFd {
  public:
    CapturedFd(int fd, std::filesystem::path file) : fd_(fd), file_(std::move(file)) {
        saved_ = dup(fd_);
        int target = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(target, fd_);
        close(target);
    }
    ~CapturedFd() { release(); }
    std::string release() {
        if (saved_ >= 0) {
            dup2(saved_, fd_);
            close(saved_);
            saved_ = -1;
        }
        std::ifstream in(file_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

  private:
    int fd_;
    std::filesystem::path file_;
    int saved_ = -1;
};

class HandleNewFileTest : public AgentTest {
  protected:
    void SetUp() override {
        AgentTest::SetUp();
        for (const auto& [name, value] : environment())
            environment_.set(name, value.c_str());
    }

    // Runs the handler and returns {stdout, stderr with log prefixes masked}.
    std::pair<std::string, std::string> handle(const std::filesystem::path& path) {
        CapturedFd out(STDOUT_FILENO, workdir.path() / "stdout.txt");
        CapturedFd err(STDERR_FILENO, workdir.path() / "stderr.txt");
        // The real 500 ms wait is the end-to-end tests' concern.
        file::HandleNewFile(creds_, folder_of(path), path.string(),
                            {.first_wait = std::chrono::milliseconds(0)});
        std::string printed = out.release();
        return {printed, mask_log_prefixes(err.release())};
    }

    const config::Credentials creds_{"u", platform::system::Secret("p"), "acme", "shop", "web", ""};

  private:
    ScopedEnvironment environment_;
};

TEST_F(HandleNewFileTest, ACompleteSuccessPrintsEveryStepInOrder) {
    replies.set("/api/orgs/acme/projects/shop/repos/web/files/upload",
                json_reply(200, R"(["id-1"])"));
    replies.set("/api/orgs/acme/projects/shop/repos/web/files/process", json_reply(200, ""));
    std::filesystem::create_directory(workdir.path() / "in");
    std::ofstream(workdir.path() / "in" / "report.xml") << "<testsuite/>";

    auto [out, err] = handle(workdir.path() / "in" / "report.xml");
    EXPECT_EQ(out,
              "New File Detected: report.xml\n🔑 Access Token Obtained\n📂 Files sent: [id-1]\n"
              "✅ Process completed!\n✅ Upload completed!\n");
    EXPECT_EQ(err, "");
    EXPECT_EQ(requests_to("/token").size(), 1u);
}

TEST_F(HandleNewFileTest, VanishedEntriesAndFoldersAreSkippedSilently) {
    std::filesystem::create_directory(workdir.path() / "sub");
    for (const char* name : {"gone.xml", "sub"}) {
        auto [out, err] = handle(workdir.path() / name);
        EXPECT_EQ(out, "") << name;
        EXPECT_EQ(err, "") << name;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HandleNewFileTest, WaitsHalfASecondBeforeLookingAtTheEntry) {
    auto start = std::chrono::steady_clock::now();
    file::HandleNewFile(creds_, folder_of(workdir.path() / "gone.xml"),
                        (workdir.path() / "gone.xml").string());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(HandleNewFileTest, FailuresEndTheHandlingOfThatFileWithOneLogLine) {
    std::ofstream(workdir.path() / "r.xml") << "<testsuite/>";
    replies.set("/token", json_reply(401, "denied"));
    auto [out, err] = handle(workdir.path() / "r.xml");
    EXPECT_EQ(out, "New File Detected: r.xml\n");
    EXPECT_EQ(err, "<ts> Error getting token: request error: denied\n");

    replies.erase("/token");
    replies.set("/api/orgs/acme/projects/shop/repos/web/files/upload", json_reply(500, "full"));
    auto [out2, err2] = handle(workdir.path() / "r.xml");
    EXPECT_EQ(out2, "New File Detected: r.xml\n🔑 Access Token Obtained\n");
    EXPECT_EQ(err2, "<ts> Error uploading file: upload error: full\n");
}

// The watch mode's loop in miniature, without the settle waits: what the watcher reports for a
// burst goes to the handler one file at a time, and every file is handled once, in the order
// it was created, its upload and processing before the next file's.
TEST_F(HandleNewFileTest, ABurstIsHandledOneByOneInCreationOrder) {
    replies.set(kUploadPath, json_reply(200, R"(["f1"])"));
    replies.set(kProcessPath, json_reply(200, ""));
    const std::filesystem::path in = workdir.path() / "in";
    std::filesystem::create_directory(in);
    auto watcher = platform::system::watch::Watcher::create();
    ASSERT_TRUE(watcher.has_value()) << watcher.error().message;
    ASSERT_TRUE(watcher->add(in.string()).has_value());
    // Read as the agent reads it: on a thread of its own, into the queue the handler takes from.
    platform::system::watch::EventQueue events;
    std::atomic<int> reported = 0;
    auto reader = platform::system::watch::WatchReader::start(
        *watcher, events, [&](const platform::system::watch::Event&) { ++reported; });
    ASSERT_TRUE(reader.has_value()) << reader.error().message;

    std::vector<std::string> names;
    for (int i = 0; i < 50; ++i) {
        names.push_back("r" + std::to_string(100 + i) + ".xml");
        std::ofstream(in / names.back(), std::ios::binary) << "<testsuite/>";
    }
    const file::Settling no_waits{.first_wait = std::chrono::milliseconds(0),
                                  .poll = std::chrono::milliseconds(0),
                                  .steady_for = std::chrono::milliseconds(0)};
    CapturedFd out(STDOUT_FILENO, workdir.path() / "stdout.txt");
    CapturedFd err(STDERR_FILENO, workdir.path() / "stderr.txt");
    // Failures are noted, not asserted, while the output is captured: it would hide them.
    std::string unexpected;
    size_t handled = 0;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (handled < names.size() && unexpected.empty() &&
           std::chrono::steady_clock::now() < deadline) {
        auto event = events.pop_for(std::chrono::milliseconds(1000));
        if (!event)
            continue;
        if (event->kind != platform::system::watch::EventKind::created) {
            unexpected = "an event other than a creation: " + event->path;
            break;
        }
        file::HandleNewFile(creds_, folder_of(event->path), event->path, no_waits);
        ++handled;
    }
    const std::string printed = out.release();
    EXPECT_EQ(mask_log_prefixes(err.release()), "");
    ASSERT_EQ(unexpected, "");
    ASSERT_EQ(handled, names.size()) << printed;
    EXPECT_EQ(reported, 0) << "a loss or a failure was reported";

    std::vector<std::string> detected;
    static const std::regex detected_line("New File Detected: (.*)");
    for (std::sregex_iterator it(printed.begin(), printed.end(), detected_line), end; it != end;
         ++it)
        detected.push_back((*it)[1].str());
    EXPECT_EQ(detected, names);

    std::vector<std::string> uploaded;
    std::vector<std::string> order;
    static const std::regex file_name("name=\"file\"; filename=\"([^\"]*)\"");
    for (const auto& request : server.requests()) {
        if (request.target == kUploadPath) {
            order.emplace_back("U");
            std::smatch match;
            if (std::regex_search(request.body, match, file_name))
                uploaded.push_back(match[1].str());
        } else if (request.target == kProcessPath) {
            order.emplace_back("P");
        }
    }
    EXPECT_EQ(uploaded, names);
    std::vector<std::string> alternating;
    for (size_t i = 0; i < names.size(); ++i)
        alternating.insert(alternating.end(), {"U", "P"});
    EXPECT_EQ(order, alternating);
}

}  // namespace
}  // namespace testsupport
