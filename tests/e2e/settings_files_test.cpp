// End to end: settings files that are not plain files, far larger than their content, or cannot
// be saved whole; each costs the sign-in nothing, and a save never destroys the old settings.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "e2e/agent_fixture.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
constexpr const char* kCreatingFolder = "Folder not found. Creating: ./upload_files\n";
constexpr const char* kFirstStartPrompts =
    "Username or email: Enter your password: Organization: Project: Repository: ";
// Nothing may hold the first prompt back: the file is not read, or only its first value.
constexpr auto kPromptBound = 3s;

std::string saved_settings(const std::string& organization, const std::string& project,
                           const std::string& repository) {
    return "{\n  \"username\": \"alice\",\n  \"organization\": \"" + organization +
           "\",\n  \"project\": \"" + project + "\",\n  \"repository\": \"" + repository +
           "\",\n  \"user_custom_id\": \"\"\n}";
}

class SettingsFilesTest : public AgentTest {
  protected:
    std::filesystem::path at(const std::string& name) const { return workdir.path() / name; }

    std::string text_at(const std::string& name) const {
        std::ifstream in(at(name), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    unsigned mode_at(const std::string& name) const {
        struct stat status {};
        EXPECT_EQ(::stat(at(name).c_str(), &status), 0) << name;
        return status.st_mode & 07777;
    }

    /// The names in a folder but the watched folder, which is printed before it is made.
    std::set<std::string> entries(const std::string& folder = ".") const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(at(folder)))
            names.insert(entry.path().filename().string());
        names.erase("upload_files");
        return names;
    }
};

TEST_F(SettingsFilesTest, FifosDevicesAndFoldersCountAsFilesThatCannotBeOpened) {
    enum class Kind { fifo, link_to_dev_zero, folder };
    const struct {
        const char* file;
        Kind kind;
    } rows[] = {
        {"config.json", Kind::fifo},      {"config.json", Kind::link_to_dev_zero},
        {"config.json", Kind::folder},    {".env", Kind::fifo},
        {".env", Kind::link_to_dev_zero}, {".env", Kind::folder},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.file) + " as kind " + std::to_string(int(row.kind)));
        const std::filesystem::path odd = at(row.file);
        switch (row.kind) {
            case Kind::fifo:
                ASSERT_EQ(::mkfifo(odd.c_str(), 0644), 0);
                break;
            case Kind::link_to_dev_zero:
                std::filesystem::create_symlink("/dev/zero", odd);
                break;
            case Kind::folder:
                std::filesystem::create_directory(odd);
                break;
        }
        auto agent = start_agent("alice\nsecret\nacme\nshop\nweb\n");
        ASSERT_TRUE(agent->wait_for_output("Username or email: ", kPromptBound))
            << agent->out() << agent->err();
        ASSERT_TRUE(agent->wait_for_both(kCreatingFolder, kNoEnvText, kWait))
            << agent->out() << agent->err();
        // Nothing is offered, nothing is printed about the file; the .env line is the usual one.
        EXPECT_EQ(agent->out(), std::string(kFirstStartPrompts) + kCreatingFolder);
        EXPECT_EQ(mask_log_prefixes(agent->err()), kNoEnv);
        agent->stop(SIGTERM);

        // A settings file that is not a regular file is never replaced by the save.
        auto status = std::filesystem::symlink_status(odd).type();
        EXPECT_EQ(status, row.kind == Kind::fifo ? std::filesystem::file_type::fifo
                          : row.kind == Kind::link_to_dev_zero
                              ? std::filesystem::file_type::symlink
                              : std::filesystem::file_type::directory);
        if (std::string(row.file) == ".env") {
            EXPECT_EQ(text_at("config.json"), saved_settings("acme", "shop", "web"));
        }
        std::filesystem::remove_all(odd);
        std::filesystem::remove_all(at("config.json"));
        std::filesystem::remove_all(at("upload_files"));
    }
}

TEST_F(SettingsFilesTest, OnlyTheFirstValueOfAGigabyteFileIsRead) {
    {
        std::ofstream(at("config.json"), std::ios::binary)
            << R"({"organization":"acme","project":"shop","repository":"web"})";
    }
    // Sparse: a gigabyte of zero bytes after the object costs the disk nothing.
    std::filesystem::resize_file(at("config.json"), std::uintmax_t{1} << 30);
    auto agent = start_agent("alice\nsecret\n\n\n\n");
    ASSERT_TRUE(agent->wait_for_output("Use last Repository (web)? ([Y]/n): ", kPromptBound))
        << agent->out() << agent->err();
    ASSERT_TRUE(agent->wait_for_output(kCreatingFolder, kWait)) << agent->out();
    EXPECT_EQ(agent->out(), std::string("Username or email: Enter your password: "
                                        "Use last Organization (acme)? ([Y]/n): "
                                        "Use last Project (shop)? ([Y]/n): "
                                        "Use last Repository (web)? ([Y]/n): ") +
                                kCreatingFolder);
    EXPECT_EQ(text_at("config.json"), saved_settings("acme", "shop", "web"));
}

// A .env far larger than any real one is refused unread, like a file that cannot be read: the
// start is not held up, and nothing is reserved for it.
TEST_F(SettingsFilesTest, AHugeDotEnvIsIgnoredUnread) {
    for (std::uintmax_t size : {std::uintmax_t{2} << 30, std::uintmax_t{64} << 30}) {
        SCOPED_TRACE(size);
        { std::ofstream(at(".env"), std::ios::binary) << "WATCHED_FOLDER=from-dotenv\n"; }
        std::filesystem::resize_file(at(".env"), size);  // sparse: no disk space taken
        auto agent = start_agent("");
        ASSERT_TRUE(agent->wait_for_both("Username or email: ", kNoEnvText, kPromptBound))
            << agent->out() << agent->err();
        // No answers: the dialogue ends there, and nothing else was logged.
        auto ended = agent->wait(kWait);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->exit_status, 1);
        EXPECT_EQ(mask_log_prefixes(ended->err), kNoEnv);
    }
}

TEST_F(SettingsFilesTest, ASaveCutShortLeavesTheOldFileAndNothingElse) {
    const std::string old_text = saved_settings("acme", "shop", "web");
    std::ofstream(at("config.json"), std::ios::binary) << old_text;
    ASSERT_EQ(::chmod(at("config.json").c_str(), 0600), 0);
    // Longer than the file-size limit, so that the new text is cut off midway; with SIGXFSZ
    // ignored the write fails instead of ending the agent.
    const std::string organization(1500, 'o');
    RunOptions options;
    options.args = {"-c", "ulimit -f 1 && trap '' XFSZ && exec \"$0\"", DRAVEL_AGENT_PATH};
    options.env = environment();
    options.cwd = workdir.path();
    options.stdin_data = "alice\nsecret\nn\n" + organization + "\n\n\n";
    BackgroundProcess agent("/bin/sh", options);
    ASSERT_TRUE(agent.wait_for_both(kCreatingFolder, kNoEnvText, kWait))
        << agent.out() << agent.err();
    // The save is silent: the dialogue ends as usual.
    EXPECT_EQ(agent.out(), std::string("Username or email: Enter your password: "
                                       "Use last Organization (acme)? ([Y]/n): Organization: "
                                       "Use last Project (shop)? ([Y]/n): "
                                       "Use last Repository (web)? ([Y]/n): ") +
                               kCreatingFolder);
    EXPECT_EQ(mask_log_prefixes(agent.err()), kNoEnv);
    EXPECT_EQ(text_at("config.json"), old_text);
    EXPECT_EQ(mode_at("config.json"), 0600u);
    EXPECT_EQ(entries(), (std::set<std::string>{"config.json"}));
}

TEST_F(SettingsFilesTest, ALinkedSettingsFileStaysALinkAndItsTargetGetsTheText) {
    std::filesystem::create_directory(at("settings"));
    std::ofstream(at("settings/agent.json"), std::ios::binary)
        << saved_settings("acme", "shop", "web");
    ASSERT_EQ(::chmod(at("settings/agent.json").c_str(), 0640), 0);
    std::filesystem::create_symlink("settings/agent.json", at("config.json"));
    auto agent = start_agent("alice\nsecret\ny\ny\nn\nweb2\n");
    ASSERT_TRUE(agent->wait_for_output(kCreatingFolder, kWait)) << agent->out() << agent->err();
    EXPECT_EQ(std::filesystem::read_symlink(at("config.json")), "settings/agent.json");
    EXPECT_EQ(text_at("settings/agent.json"), saved_settings("acme", "shop", "web2"));
    EXPECT_EQ(mode_at("settings/agent.json"), 0640u);
    EXPECT_EQ(entries(), (std::set<std::string>{"config.json", "settings"}));
    EXPECT_EQ(entries("settings"), (std::set<std::string>{"agent.json"}));
}

}  // namespace
}  // namespace testsupport
