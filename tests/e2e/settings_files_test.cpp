// End to end: settings files that are not plain files, far larger than their content, or cannot
// be saved whole; each costs the sign-in nothing, and a save never destroys the old settings.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "e2e/agent_fixture.h"
#include "platform/error.h"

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

// The log line of a .env that is there but not used, with its cause.
std::string dotenv_not_used(const std::string& cause) {
    return "<ts> Error loading .env file: " + cause + "; using system environment variables.\n";
}

TEST_F(SettingsFilesTest, FifosDevicesAndFoldersCountAsFilesThatCannotBeOpened) {
    enum class Kind { fifo, link_to_dev_zero, folder };
    const std::string not_regular = dotenv_not_used("read .env: not a regular file");
    const struct {
        const char* file;
        Kind kind;
        std::string logged;
    } rows[] = {
        {"config.json", Kind::fifo, kNoEnv},
        {"config.json", Kind::link_to_dev_zero, kNoEnv},
        {"config.json", Kind::folder, kNoEnv},
        {".env", Kind::fifo, not_regular},
        {".env", Kind::link_to_dev_zero, not_regular},
        {".env", Kind::folder, dotenv_not_used("read .env: " + platform::system_text(EISDIR))},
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
        ASSERT_TRUE(agent->wait_for_output(kCreatingFolder, kWait)) << agent->out() << agent->err();
        // Nothing is offered, nothing is printed about the file; a .env that is there says why
        // it is not used.
        EXPECT_EQ(agent->out(), std::string(kFirstStartPrompts) + kCreatingFolder);
        EXPECT_EQ(mask_log_prefixes(agent->stop(SIGTERM).err), row.logged);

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
    const std::string too_large =
        "Error loading .env file: read .env: file larger than 1048576 "
        "bytes; using system environment variables.\n";
    for (std::uintmax_t size : {std::uintmax_t{2} << 30, std::uintmax_t{64} << 30}) {
        SCOPED_TRACE(size);
        { std::ofstream(at(".env"), std::ios::binary) << "WATCHED_FOLDER=from-dotenv\n"; }
        std::filesystem::resize_file(at(".env"), size);  // sparse: no disk space taken
        auto agent = start_agent("");
        ASSERT_TRUE(agent->wait_for_both("Username or email: ", too_large, kPromptBound))
            << agent->out() << agent->err();
        // No answers: the dialogue ends there, and nothing else was logged.
        auto ended = agent->wait(kWait);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->exit_status, 1);
        EXPECT_EQ(mask_log_prefixes(ended->err), "<ts> " + too_large);
    }
}

// A .env that is there but is not used says why in its one log line, and nothing of it is used:
// the folder it names is not the one watched. Only a .env that is not there at all, a link to
// nothing included, keeps the line of no file.
TEST_F(SettingsFilesTest, ADotEnvThatIsNotUsedSaysWhy) {
    const std::string folder_line = "WATCHED_FOLDER=from-dotenv\n";
    const struct {
        const char* name;
        std::string text;  // the file's bytes; empty: a link to nothing
        std::uintmax_t size;
        std::string logged;
    } rows[] = {
        {"a line without a separator", folder_line + "A=1\nNO_SEPARATOR\nB=2\n", 0,
         dotenv_not_used("line 3, column 13: a variable name without \"=\" or \":\"")},
        {"a quote left open", folder_line + "B=\"open\nC=2\n", 0,
         dotenv_not_used("line 2, column 3: a quoted value without its closing quote")},
        {"a byte-order mark", "\xEF\xBB\xBF" + folder_line, 0,
         dotenv_not_used("line 1, column 2: a character not allowed in a variable name")},
        {"two mebibytes", folder_line, std::uintmax_t{2} << 20,
         dotenv_not_used("read .env: file larger than 1048576 bytes")},
        {"a link to nothing", "", 0, kNoEnv},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.text.empty()) {
            std::filesystem::create_symlink("gone.env", at(".env"));
        } else {
            std::ofstream(at(".env"), std::ios::binary) << row.text;
            if (row.size > 0)
                std::filesystem::resize_file(at(".env"), row.size);
        }
        auto agent = start_agent(kAnswers);
        ASSERT_TRUE(agent->wait_for_output(kCreatingFolder, kWait)) << agent->out() << agent->err();
        EXPECT_EQ(mask_log_prefixes(agent->stop(SIGTERM).err), row.logged);
        std::filesystem::remove(at(".env"));
        std::filesystem::remove_all(at("upload_files"));
        std::filesystem::remove(at("config.json"));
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
