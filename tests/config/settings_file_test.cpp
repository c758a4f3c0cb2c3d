// config.json: its exact text, how it is read back, and its permission bits.
#include "config/settings_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

/// Runs each test inside a fresh folder of its own, so config.json starts out missing.
class SettingsFile : public testing::Test {
  protected:
    void SetUp() override {
        // With a null buffer, getcwd allocates the result itself, so it is copied into previous_
        // and then freed here.
        char* previous = ::getcwd(nullptr, 0);
        ASSERT_NE(previous, nullptr);
        previous_ = previous;
        std::free(previous);
        // mkdtemp overwrites the XXXXXX in place with a unique suffix, so it needs a writable
        // string; folder_ is set only after the real name is known.
        std::string folder = (std::filesystem::temp_directory_path() / "settings-XXXXXX").string();
        ASSERT_NE(::mkdtemp(folder.data()), nullptr);
        folder_ = folder;
        ASSERT_EQ(::chdir(folder_.c_str()), 0);
    }

    void TearDown() override {
        // Step out of the folder before deleting it, so the process isn't left in a removed
        // directory. The error_code overload keeps a failed removal from throwing out of the
        // tear-down.
        EXPECT_EQ(::chdir(previous_.c_str()), 0);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // Replaces whatever config.json held. The stream is a temporary, destroyed at the end of the
    // statement, so the text is flushed before the caller goes on.
    static void write_file(const std::string& content) {
        std::ofstream("config.json", std::ios::binary) << content;
    }

    // Returns the raw bytes. A missing file and an empty one both give "", so compare with
    // non-empty text to prove that a save happened.
    static std::string read_file() {
        std::ifstream in("config.json", std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }

    static unsigned file_mode() {
        struct stat info {};
        EXPECT_EQ(::stat("config.json", &info), 0);
        // Drops the file-type bits and keeps the permission bits with setuid, setgid and sticky,
        // so a regular file compares directly with values such as 0600.
        return info.st_mode & 07777;
    }

  private:
    std::string previous_;
    std::filesystem::path folder_;
};

/// Sets the file-creation mask for one scope.
class UmaskScope {
  public:
    // umask returns the mask it replaces, so one call both sets the new one and saves the old. The
    // mask belongs to the whole process, hence the restore in the destructor.
    explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskScope() { ::umask(previous_); }

  private:
    mode_t previous_;
};

// Values picked to show in the file: "R&D" needs an escape, the empty RunId must still be written
// as a member, and the password must not turn up at all.
config::Credentials example() {
    return {.Username = "tester",
            .Password = platform::system::Secret("secret"),
            .Organization = "R&D",
            .Project = "shop",
            .Repository = "web-tests",
            .RunId = ""};
}

constexpr const char* kExampleText =
    "{\n"
    "  \"username\": \"tester\",\n"
    "  \"organization\": \"R\\u0026D\",\n"
    "  \"project\": \"shop\",\n"
    "  \"repository\": \"web-tests\",\n"
    "  \"user_custom_id\": \"\"\n"
    "}";

TEST_F(SettingsFile, MissingFileGivesEmptyRecordSilently) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    config::Credentials creds = config::LoadConfig();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The joined string is empty only if each field is, so one comparison covers the whole record.
    EXPECT_EQ(creds.Username + std::string(creds.Password.view()) + creds.Organization +
                  creds.Project + creds.Repository + creds.RunId,
              "");
}

TEST_F(SettingsFile, SavesTheIndentedLayoutWithoutPasswordAndReadsItBack) {
    EXPECT_EQ(config::encode_config(example()), kExampleText);
    config::SaveConfig(example());
    EXPECT_EQ(read_file(), kExampleText);

    config::Credentials loaded = config::LoadConfig();
    EXPECT_EQ(loaded.Username, "tester");
    EXPECT_TRUE(loaded.Password.empty());
    EXPECT_EQ(loaded.Organization, "R&D");
    EXPECT_EQ(loaded.Project, "shop");
    EXPECT_EQ(loaded.Repository, "web-tests");
    EXPECT_EQ(loaded.RunId, "");
}

TEST_F(SettingsFile, EncodesEveryFieldByTheStringRule) {
    config::Credentials creds{.Username = "a\"b",
                              .Password = platform::system::Secret("pw"),
                              .Organization = "<o>",
                              .Project = "p\n",
                              .Repository = "\xff",
                              .RunId = "run-1"};
    EXPECT_EQ(config::encode_config(creds),
              "{\n"
              "  \"username\": \"a\\\"b\",\n"
              "  \"organization\": \"\\u003co\\u003e\",\n"
              "  \"project\": \"p\\n\",\n"
              "  \"repository\": \"\\ufffd\",\n"
              "  \"user_custom_id\": \"run-1\"\n"
              "}");
}

TEST_F(SettingsFile, ReadsWhatItCanFromOddFiles) {
    // After the content come the expected username, organization, project, repository and run id.
    // A wrong-typed member loses only itself, whereas the cut-off text loses even the members that
    // were complete before the cut.
    const struct {
        const char* name;
        std::string content;
        std::string username, organization, project, repository, run_id;
    } cases[] = {
        {"empty file", "", "", "", "", "", ""},
        {"cut off", R"({"username":"u","organization":"o","project":"p)", "", "", "", "", ""},
        {"number beside a string", R"({"organization":5,"project":"shop"})", "", "", "shop", "",
         ""},
        {"object followed by text", R"({"organization":"o","repository":"r"} and then text)", "",
         "o", "", "r", ""},
        {"password member", R"({"password":"pw","username":"u"})", "u", "", "", "", ""},
        {"upper-case keys", R"({"USER_CUSTOM_ID":"run","Username":"u","PROJECT":"p"})", "u", "",
         "p", "", "run"},
        {"byte-order mark", "\xEF\xBB\xBF{\"project\":\"p\"}", "", "", "", "", ""},
        {"array", R"([{"project":"p"}])", "", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder; each write truncates the file left by the case before.
        write_file(c.content);
        config::Credentials loaded = config::LoadConfig();
        EXPECT_EQ(loaded.Username, c.username);
        EXPECT_TRUE(loaded.Password.empty());
        EXPECT_EQ(loaded.Organization, c.organization);
        EXPECT_EQ(loaded.Project, c.project);
        EXPECT_EQ(loaded.Repository, c.repository);
        EXPECT_EQ(loaded.RunId, c.run_id);
    }
}

TEST_F(SettingsFile, NewFileGets0644LessTheUmask) {
    {
        // 0644 has no bits that 022 would clear, so it stays 0644; below, 027 clears the read bit
        // for others and leaves 0640.
        UmaskScope mask(022);
        config::SaveConfig(example());
        EXPECT_EQ(file_mode(), 0644u);
    }
    // A file that already exists keeps its bits, so the second save needs a missing file for the
    // new mask to count.
    ASSERT_EQ(::unlink("config.json"), 0);
    {
        UmaskScope mask(027);
        config::SaveConfig(example());
        EXPECT_EQ(file_mode(), 0640u);
    }
}

TEST_F(SettingsFile, ExistingFileKeepsItsBitsAndLosesItsOldText) {
    // 500 bytes is longer than the saved text, so without truncation a tail of x would remain
    // after the closing brace.
    write_file(std::string(500, 'x'));
    ASSERT_EQ(::chmod("config.json", 0600), 0);
    // Under this mask a newly created file would get 0644, so 0600 afterwards shows that the old
    // bits were kept.
    UmaskScope mask(022);
    config::SaveConfig(example());
    EXPECT_EQ(file_mode(), 0600u);
    EXPECT_EQ(read_file(), kExampleText);
}

// A directory named config.json can be neither written nor read as a file. Both calls must print
// nothing, loading gives empty fields, and the directory must survive the save.
TEST_F(SettingsFile, FolderInPlaceOfTheFileIsSilent) {
    ASSERT_EQ(::mkdir("config.json", 0755), 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    config::SaveConfig(example());
    config::Credentials loaded = config::LoadConfig();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(loaded.Organization, "");
    EXPECT_TRUE(std::filesystem::is_directory("config.json"));
}

}  // namespace
