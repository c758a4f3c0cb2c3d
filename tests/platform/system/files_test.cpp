// Opening result files: only regular files, without blocking; reading exactly the size seen at
// open, with the read step fed through a pipe so that short, cut and overlong files are exact;
// replacing a settings file through a new file beside it.
#include "platform/system/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <span>
#include <string>

#include "platform/error.h"
#include "support/process.h"

namespace {

using testsupport::TempDir;

TEST(OpenRegularFile, TakesRegularFilesThroughLinksAndRefusesEverythingElse) {
    TempDir dir;
    std::string file = (dir.path() / "r.xml").string();
    std::ofstream(file) << "<testsuite/>";
    std::string link = (dir.path() / "link.xml").string();
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    std::string fifo = (dir.path() / "fifo.xml").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string missing = (dir.path() / "missing.xml").string();
    std::string folder = dir.path().string();

    for (const std::string& path : {file, link}) {
        auto opened = platform::system::open_regular_file(path);
        ASSERT_TRUE(opened.has_value()) << opened.error().message;
        // The size is that of the content written above: "<testsuite/>" has 12 characters. For the
        // link it is the target's size, not the length of the path that the link stores.
        EXPECT_EQ(opened->size, 12u);
    }
    // The first word of each error tells which step refused. A missing path fails in the open
    // itself, while a folder, a FIFO or a device exists and is turned down for its type.
    struct Case {
        std::string path;
        std::string error;
    } refused[] = {
        {missing, "open " + missing + ": " + platform::system_text(ENOENT)},
        {folder, "read " + folder + ": " + platform::system_text(EISDIR)},
        // A FIFO without a writer would hold a blocking open for good.
        {fifo, "read " + fifo + ": not a regular file"},
        {"/dev/null", "read /dev/null: not a regular file"},
        {"/dev/zero", "read /dev/zero: not a regular file"},
    };
    for (const Case& c : refused) {
        auto opened = platform::system::open_regular_file(c.path);
        ASSERT_FALSE(opened.has_value()) << c.path;
        EXPECT_EQ(opened.error().message, c.error);
    }

    // Through a descriptor of the folder: the same answers, the errors naming the path given.
    platform::system::Fd in(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // An O_PATH descriptor cannot be read from. It only serves as the starting point for looking
    // up names below the folder.
    ASSERT_TRUE(in);
    for (const std::string& path : {file, link}) {
        // The bare name is what gets looked up below the descriptor, and the full path is there
        // for the error text. The link still resolves, because its target is an absolute path.
        auto opened = platform::system::open_regular_file(
            in, std::filesystem::path(path).filename().string(), path);
        ASSERT_TRUE(opened.has_value()) << opened.error().message;
        EXPECT_EQ(opened->size, 12u);
    }
    // Only the first three cases lie in the temporary folder; the two devices do not, so they are
    // left out.
    for (const Case& c : std::span(refused).first(3)) {
        // The folder has no name inside itself, so it is asked for as ".", while its error must
        // still show the full path.
        std::string name =
            c.path == folder ? "." : std::filesystem::path(c.path).filename().string();
        auto opened = platform::system::open_regular_file(in, name, c.path);
        ASSERT_FALSE(opened.has_value()) << c.path;
        EXPECT_EQ(opened.error().message, c.error);
    }
}

// The watched folder is reached only while its path names that same folder: not once it is moved
// or removed, nor through another folder that took its name, and again once it is back.
TEST(FolderIdentity, ReachesTheFolderOnlyWhileItsPathNamesThatSameFolder) {
    // The identity is taken once, before the changes below, and each check asks that same object
    // again.
    TempDir dir;
    const std::filesystem::path in = dir.path() / "in";
    const std::filesystem::path away = dir.path() / "away";
    std::filesystem::create_directory(in);
    std::ofstream(in / "r.xml") << "<testsuite/>";
    auto identity = platform::system::FolderIdentity::of(in.string());
    ASSERT_TRUE(identity.has_value()) << identity.error().message;
    // The entry is looked up through the descriptor that reach returns, not through the path. The
    // answer therefore speaks for the folder that was really reached, and each call reaches anew,
    // so nothing is carried over between steps.
    auto reached_entry = [&]() -> std::string {
        auto folder = identity->reach();
        if (!folder)
            return "not reached";
        return platform::system::path_state(*folder, "r.xml") == platform::system::PathState::other
                   ? "r.xml"
                   : "no r.xml";
    };
    EXPECT_EQ(reached_entry(), "r.xml");

    // The steps depend on their order, as each one starts from what the one before left on disk.
    // The original folder waits under the name "away" during the second and third steps and
    // returns in the fourth.
    struct Step {
        std::string name;
        std::function<void()> change;
        std::string reached;
    } steps[] = {
        {"moved away", [&] { std::filesystem::rename(in, away); }, "not reached"},
        {"a new folder of the name, with a file of the same name",
         [&] {
             // The impostor holds an r.xml too, so a check that only looked for the name of the
             // folder or of its entry would take it for the original.
             std::filesystem::create_directory(in);
             std::ofstream(in / "r.xml") << "<new/>";
         },
         "not reached"},
        {"a regular file in its place",
         [&] {
             std::filesystem::remove_all(in);
             std::ofstream(in) << "x";
         },
         "not reached"},
        {"moved back",
         [&] {
             // The regular file has to go first, because a folder cannot be renamed onto something
             // that is not a folder.
             std::filesystem::remove(in);
             std::filesystem::rename(away, in);
         },
         "r.xml"},
        {"removed", [&] { std::filesystem::remove_all(in); }, "not reached"},
        {"made again after its removal", [&] { std::filesystem::create_directory(in); },
         "not reached"},
    };
    // The last step is the subtle one. A file system may give a new folder the inode number of one
    // just removed, so device and inode number alone could not be relied on to tell the two apart.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_EQ(reached_entry(), step.reached);
    }

    // This error is the bare system text with neither path nor call in it, unlike the errors of
    // open_regular_file.
    EXPECT_EQ(
        platform::system::FolderIdentity::of((dir.path() / "missing").string()).error().message,
        platform::system_text(ENOENT));
}

// The file's bytes come through a pipe whose writer is closed, so what "the file" holds at read
// time is exactly what the case wrote, whatever size was seen at open.
struct PipeFile {
    // Closed with this object, so the PipeFile must outlive each read from it.
    platform::system::Fd read_end;

    explicit PipeFile(const std::string& content) {
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        read_end = platform::system::Fd(ends[0]);
        // Closed when the constructor returns. Without that a reader would wait for more bytes
        // after the content instead of seeing the end of the file.
        platform::system::Fd write_end(ends[1]);
        // Nobody reads yet at this point, so the content must fit into the pipe's own buffer or
        // the write would block for good. The cases here use a few bytes.
        EXPECT_EQ(::write(write_end.get(), content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
    }
};

TEST(ReadExactly, ReadsTheSizeSeenAtOpenAndRefusesFilesThatChanged) {
    const std::string changed = "read f.xml: file changed while being read";
    // A case pairs the size promised at open with the bytes that really arrive. With 5 and "hel"
    // the end comes two bytes early; with 5 and "hello!" a sixth byte turns up. Both give the same
    // error, and kept tells them apart.
    struct Case {
        std::string name;
        std::size_t size_at_open;
        std::string content;
        std::string error;  // empty: read whole
        std::string kept;
    } cases[] = {
        {"same size", 5, "hello", "", "hello"},  {"empty", 0, "", "", ""},
        {"shrank", 5, "hel", changed, "hel"},    {"emptied", 5, "", changed, ""},
        {"grew", 5, "hello!", changed, "hello"}, {"grew from empty", 0, "x", changed, ""},
    };
    for (const Case& c : cases) {
        PipeFile file(c.content);
        // Ten bytes more than the size, so that lack of room cannot be what stops a grown file.
        // For "hello!" there is room for 15 bytes, and still only the promised 5 may be kept.
        auto buffer = platform::system::Buffer::with_capacity(c.size_at_open + 10);
        ASSERT_TRUE(buffer.has_value());
        auto read = platform::system::read_exactly(file.read_end, "f.xml", c.size_at_open, *buffer);
        if (c.error.empty()) {
            EXPECT_TRUE(read.has_value()) << c.name << ": " << read.error().message;
        } else {
            ASSERT_FALSE(read.has_value()) << c.name;
            EXPECT_EQ(read.error().message, c.error) << c.name;
        }
        // Checked after failures as well: the bytes that came before the change was noticed stay
        // in the buffer, so a caller must go by the result and not by the content.
        EXPECT_EQ(buffer->view(), c.kept) << c.name;
    }
}

// A file read to its end stops one byte past its limit: an endless or growing source costs no
// more than an acceptable file.
TEST(AppendFile, ReadsToTheEndWithinTheLimitAndNoFurther) {
    const std::string over = "read f: file larger than 4 bytes";
    // With a limit of 4, "abcd" is read whole. "abcde" and "abcdefgh" both stop with five bytes in
    // the output, the fifth being the proof that the file is too large. Those bytes stay in the
    // string although the call fails.
    struct Case {
        std::string content;
        std::string error;  // empty: read whole
        std::string kept;
    } cases[] = {
        {"", "", ""}, {"abcd", "", "abcd"}, {"abcde", over, "abcde"}, {"abcdefgh", over, "abcde"}};
    for (const Case& c : cases) {
        PipeFile file(c.content);
        std::string out;
        auto read = platform::system::append_file(file.read_end, "f", out, 4);
        EXPECT_EQ(read ? "" : read.error().message, c.error) << c.content;
        EXPECT_EQ(out, c.kept) << c.content;
    }
}

TEST(ReadExactly, ReadFailuresAndMissingRoomAreErrors) {
    TempDir dir;
    std::string path = (dir.path() / "w.xml").string();
    // The descriptor is valid but not open for reading, so read(2) itself fails with EBADF. The
    // buffer has room for the 4 bytes asked for, which rules out the other error.
    platform::system::Fd write_only(::open(path.c_str(), O_WRONLY | O_CREAT, 0600));
    auto buffer = platform::system::Buffer::with_capacity(4);
    ASSERT_TRUE(buffer.has_value());

    auto failed = platform::system::read_exactly(write_only, "w.xml", 4, *buffer);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "read w.xml: " + platform::system_text(EBADF));

    PipeFile file("hello");
    // The failed read above left the buffer empty, so its room is still 4 bytes, one fewer than
    // asked for. The call must refuse before storing anything, as the last check shows.
    auto no_room = platform::system::read_exactly(file.read_end, "f.xml", 5, *buffer);
    ASSERT_FALSE(no_room.has_value());
    EXPECT_EQ(no_room.error().message, "read f.xml: no room for 5 bytes");
    EXPECT_TRUE(buffer->empty());
}

}  // namespace

namespace {

TEST(PathState, FollowsLinksAndTellsFoldersFromOtherEntries) {
    TempDir dir;
    std::string file = (dir.path() / "r.xml").string();
    std::ofstream(file) << "x";
    std::string to_file = (dir.path() / "to_file").string();
    ASSERT_EQ(::symlink(file.c_str(), to_file.c_str()), 0);
    std::string to_folder = (dir.path() / "to_folder").string();
    ASSERT_EQ(::symlink(dir.path().c_str(), to_folder.c_str()), 0);
    std::string dangling = (dir.path() / "dangling").string();
    ASSERT_EQ(::symlink("nowhere", dangling.c_str()), 0);

    // Links are judged by their target, so a dangling one counts as missing although the link
    // itself exists. A path below a regular file fails with ENOTDIR rather than ENOENT, and that
    // is unknown, not missing.
    struct Case {
        std::string path;
        platform::system::PathState state;
    } cases[] = {
        {file, platform::system::PathState::other},
        {to_file, platform::system::PathState::other},
        {dir.path().string(), platform::system::PathState::folder},
        {to_folder, platform::system::PathState::folder},
        {dangling, platform::system::PathState::missing},
        {(dir.path() / "none").string(), platform::system::PathState::missing},
        {file + "/below", platform::system::PathState::unknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::system::path_state(c.path), c.state) << c.path;
}

// The permission bits are covered by the settings file's tests, its caller's.
TEST(WriteFile, ReplacesTheContentAndNamesTheFailedCall) {
    TempDir dir;
    std::string path = (dir.path() / "settings").string();
    // The first text is the longer one on purpose. If the second write did not cut the file,
    // "second" would cover only "first," and the file would read "second longer text".
    ASSERT_TRUE(platform::system::write_file(path, "first, longer text", 0644).has_value());
    ASSERT_TRUE(platform::system::write_file(path, "second", 0644).has_value());
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "second");

    // A regular file used as a folder makes the open fail for root too, whom permission bits would
    // not stop.
    std::string below_file = path + "/x";
    auto refused = platform::system::write_file(below_file, "x", 0644);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "open " + below_file + ": " + platform::system_text(ENOTDIR));
}

// A file that cannot be opened gives an empty string, so a missing file and an empty one look
// alike here.
std::string text_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A set, because directory_iterator promises no order. Hidden names are included and links are
// listed under their own names, so a leftover temporary file would show up; subfolders are not
// entered.
std::set<std::string> entries_of(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Follows links, so it gives the mode of the target. The mask drops the file type and keeps the
// permission, setuid, setgid and sticky bits. If stat fails, the test is marked failed and the
// result is 0.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST(ReplaceFile, FollowsLinksToTheFileAndLeavesNothingElseBehind) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "real");
    std::ofstream(dir.path() / "real/settings.json") << "old text, longer than the new";
    // Differs from the 0644 passed to replace_file below, so applying that argument unchanged to
    // the existing file would be noticed.
    ASSERT_EQ(::chmod((dir.path() / "real/settings.json").c_str(), 0640), 0);
    // A relative target is resolved from the folder that holds the link, not from the working
    // directory, and replace_file has to do the same.
    ASSERT_EQ(::symlink("real/settings.json", (dir.path() / "settings").c_str()), 0);
    // A dangling link names the file it creates.
    ASSERT_EQ(::symlink("real/fresh.json", (dir.path() / "fresh").c_str()), 0);
    // The new file's mode comes from the argument and this mask: 0644 without the bits of 027 is
    // 0640. The mask belongs to the whole process, so it is put back before the first assertion
    // that could leave the test.
    mode_t mask = ::umask(027);

    auto replaced = platform::system::replace_file((dir.path() / "settings").string(), "new", 0644);
    auto created = platform::system::replace_file((dir.path() / "fresh").string(), "fresh", 0644);
    ::umask(mask);
    ASSERT_TRUE(replaced.has_value()) << replaced.error().message;
    ASSERT_TRUE(created.has_value()) << created.error().message;
    // Both links must still be links with their old targets. Renaming a new file onto the link's
    // own path would have turned the link into a regular file.
    EXPECT_EQ(std::filesystem::read_symlink(dir.path() / "settings"), "real/settings.json");
    EXPECT_EQ(std::filesystem::read_symlink(dir.path() / "fresh"), "real/fresh.json");
    EXPECT_EQ(text_of(dir.path() / "real/settings.json"), "new");
    EXPECT_EQ(mode_of(dir.path() / "real/settings.json"), 0640u);
    EXPECT_EQ(text_of(dir.path() / "real/fresh.json"), "fresh");
    EXPECT_EQ(mode_of(dir.path() / "real/fresh.json"), 0640u);
    // Both folders are listed, since a temporary file could be left beside the link or beside its
    // target.
    EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"real", "settings", "fresh"}));
    EXPECT_EQ(entries_of(dir.path() / "real"),
              (std::set<std::string>{"settings.json", "fresh.json"}));
}

TEST(ReplaceFile, LeavesAnythingButARegularFileAlone) {
    TempDir dir;
    std::string fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string folder = (dir.path() / "folder").string();
    std::filesystem::create_directory(folder);
    for (const std::string& path : {fifo, folder}) {
        // The type has to be checked before anything is renamed into place: a rename onto a FIFO
        // would succeed and silently put a regular file where it was.
        auto refused = platform::system::replace_file(path, "new", 0644);
        ASSERT_FALSE(refused.has_value()) << path;
        EXPECT_EQ(refused.error().message, "write " + path + ": not a regular file");
    }
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"fifo", "folder"}));
}

// A folder that takes no new file, holding a file that may be written: the file is written in
// place. Root may write anywhere, so there the save runs as nobody in a child process.
TEST(ReplaceFile, WritesInPlaceWhereTheFolderTakesNoNewFile) {
    TempDir dir;
    std::string path = (dir.path() / "settings").string();
    std::ofstream(path) << "old";
    // Set through chmod because the umask would take bits away at creation. Others need the write
    // bit, as the child below is neither owner nor in the group.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    // Without write permission on the folder no file can be created in it or renamed within it,
    // which leaves writing to the existing file.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
    if (::geteuid() != 0) {
        auto written = platform::system::replace_file(path, "new text", 0644);
        EXPECT_TRUE(written.has_value()) << written.error().message;
    } else {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child reports through its exit status: 0 for written, 1 for refused, 2 if it could
        // not change its user. It leaves with _exit, so that neither the destructors nor the exit
        // handlers of the copied test process run twice.
        if (child == 0) {
            const uid_t nobody = 65534;
            // The group goes first, because a process that has given up root may no longer change
            // its group.
            if (::setresgid(nobody, nobody, nobody) != 0 ||
                ::setresuid(nobody, nobody, nobody) != 0)
                ::_exit(2);
            ::_exit(platform::system::replace_file(path, "new text", 0644).has_value() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // WIFEXITED comes first, as the exit status means nothing for a child ended by a signal.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // Made writable again before the checks, as an ordinary user could not remove the entries of a
    // read-only folder.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    EXPECT_EQ(text_of(path), "new text");
    // Writing in place keeps the file and its mode, so the 0644 argument has no effect on it.
    EXPECT_EQ(mode_of(path), 0666u);
    EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"settings"}));
}

}  // namespace
