// The folder watcher: path cleaning, the reading of raw inotify records, and real watches in a
// temporary folder.
#include "platform/system/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/process.h"

namespace platform::system::watch {

// Readable failure messages for event lists.
void PrintTo(const Event& event, std::ostream* out) {
    const char* kinds[] = {"created", "overflow", "watch_ended"};
    *out << kinds[static_cast<int>(event.kind)] << "(" << event.path << ")";
}

}  // namespace platform::system::watch

namespace {

namespace fs = std::filesystem;
using platform::system::watch::clean_path;
using platform::system::watch::Event;
using platform::system::watch::EventKind;
using platform::system::watch::parse_events;
using platform::system::watch::Watcher;

// Cleaning works on the text alone, so none of these paths has to exist. An empty path becomes
// ".", a ".." removes the name before it, a relative path keeps the ".." that have nothing left to
// remove, and at the root they vanish.
TEST(WatcherCleanPath, CleansLexicallyLikeGo) {
    struct Case {
        const char* input;
        const char* output;
    };
    // In "../a/../.." the first ".." after "a" removes it, and the second finds only a ".." before
    // it, which it can't remove, so "../.." is left. "/a/../../b/" is back at the root after one
    // "..", the next has no effect, and "/b" remains. Three dots are an ordinary name.
    const Case cases[] = {
        {"", "."},
        {"/", "/"},
        {"//", "/"},
        {".", "."},
        {"./", "."},
        {"./upload_files", "upload_files"},
        {"upload_files/", "upload_files"},
        {"upload_files//", "upload_files"},
        {"a//b/./c/", "a/b/c"},
        {"a/b/../c", "a/c"},
        {"a/..", "."},
        {"a/../..", ".."},
        {"../../x", "../../x"},
        {"../a/../..", "../.."},
        {"/../a", "/a"},
        {"/a/../../b/", "/b"},
        {"/..", "/"},
        {"abc/...", "abc/..."},
        {"/tmp/x/./watched/.", "/tmp/x/watched"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(clean_path(c.input), c.output) << '"' << c.input << '"';
}

// One raw record as the kernel writes it: the header, then the name padded with zero bytes.
std::string raw_event(int wd, uint32_t mask, std::string_view name = "", size_t padded = 0) {
    struct inotify_event header {};
    header.wd = wd;
    header.mask = mask;
    // A name takes its own length plus a closing zero, or the padded size if that is larger: "sub"
    // without padding gives 4, "report.xml" padded to 32 gives 32. Without a name or padding the
    // length is 0, as for events about the watched folder itself.
    header.len = static_cast<uint32_t>(std::max(padded, name.empty() ? 0 : name.size() + 1));
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    std::string field(name);
    // The length is at least one more than the name, so this pads and never cuts the name short.
    field.resize(header.len, '\0');
    return bytes + field;
}

// Watch numbers mapped to the folder paths that events are reported under, one relative and one
// absolute. Numbers left out, such as 7 and -1 below, play the part of watches that aren't known.
const platform::system::watch::WatchedPaths watched = {{1, "upload_files"}, {2, "/srv/other"}};

TEST(WatcherParseEvents, CreationsAndMovesInBecomeCreatedEventsInOrder) {
    // The three name fields are 32, 16 and 4 bytes long, so the parser has to step by each
    // record's own length and end the name at its first zero. The last mask carries IN_ISDIR
    // beside IN_CREATE, so comparing the mask for equality would miss the folder.
    std::string bytes = raw_event(1, IN_CREATE, "report.xml", 32) +
                        raw_event(2, IN_MOVED_TO, "moved.xml", 16) +
                        raw_event(1, IN_CREATE | IN_ISDIR, "sub");
    auto batch = parse_events(bytes, watched);
    EXPECT_EQ(batch.events, (std::vector<Event>{
                                {EventKind::created, "upload_files/report.xml"},
                                {EventKind::created, "/srv/other/moved.xml"},
                                {EventKind::created, "upload_files/sub"},
                            }));
    EXPECT_TRUE(batch.ended_watches.empty());
}

TEST(WatcherParseEvents, OtherChangesAndUnknownWatchesAreDropped) {
    // The IN_MODIFY without a name has length 0, so the next header follows at once. Watch 7 isn't
    // in the map, so there is no folder path to report its file under. The last record shows that
    // parsing goes on after everything that was dropped.
    std::string bytes = raw_event(1, IN_MODIFY, "a", 16) + raw_event(1, IN_ATTRIB, "a", 16) +
                        raw_event(1, IN_DELETE, "a", 16) + raw_event(1, IN_MOVED_FROM, "b", 16) +
                        raw_event(1, IN_MODIFY) + raw_event(7, IN_CREATE, "stray", 16) +
                        raw_event(1, IN_CREATE, "kept", 16);
    auto batch = parse_events(bytes, watched);
    EXPECT_EQ(batch.events, (std::vector<Event>{{EventKind::created, "upload_files/kept"}}));
}

TEST(WatcherParseEvents, OverflowIsReportedWhereverItComes) {
    // The overflow record has watch number -1, which is in no map. It must be recognised before
    // the watch is looked up, or it would be dropped like the stray watch 7 in the test above. Its
    // place among the events is kept too.
    std::string bytes = raw_event(1, IN_CREATE, "a", 16) + raw_event(-1, IN_Q_OVERFLOW) +
                        raw_event(1, IN_CREATE, "b", 16);
    auto batch = parse_events(bytes, watched);
    EXPECT_EQ(batch.events, (std::vector<Event>{
                                {EventKind::created, "upload_files/a"},
                                {EventKind::overflow, ""},
                                {EventKind::created, "upload_files/b"},
                            }));
}

TEST(WatcherParseEvents, DeletedOrMovedFolderEndsItsWatchOnce) {
    // A deleted folder sends IN_DELETE_SELF and then IN_IGNORED, so two records can end one watch,
    // and only the first may be reported. The third round sends IN_IGNORED twice.
    for (uint32_t self : {IN_DELETE_SELF, IN_MOVE_SELF, IN_IGNORED}) {
        // "after" has to be dropped although watch 1 is still in the constant map, so the parser
        // must itself remember, within the batch, which watches have ended. Watch 2 is not
        // affected.
        std::string bytes = raw_event(1, IN_CREATE, "before", 16) + raw_event(1, self) +
                            raw_event(1, IN_IGNORED) + raw_event(1, IN_CREATE, "after", 16) +
                            raw_event(2, IN_CREATE, "elsewhere", 16);
        auto batch = parse_events(bytes, watched);
        EXPECT_EQ(batch.events, (std::vector<Event>{
                                    {EventKind::created, "upload_files/before"},
                                    {EventKind::watch_ended, "upload_files"},
                                    {EventKind::created, "/srv/other/elsewhere"},
                                }))
            << std::hex << self;
        EXPECT_EQ(batch.ended_watches, std::vector<int>{1});
    }
}

TEST(WatcherParseEvents, CutOffRecordAtTheEndIsIgnored) {
    std::string whole = raw_event(1, IN_CREATE, "a", 16);
    std::string bytes = whole + raw_event(1, IN_CREATE, "b", 16);
    const Event first{EventKind::created, "upload_files/a"};
    // A whole record is 32 bytes here, a header of 16 and a name field of 16. The first cut, at 35
    // bytes, leaves three bytes of the second header. The next, at 63, leaves a full header whose
    // name field is one byte short. Only padding is missing there, yet the record is still not
    // reported.
    EXPECT_EQ(parse_events(bytes.substr(0, whole.size() + 3), watched).events,
              std::vector<Event>{first});
    EXPECT_EQ(parse_events(bytes.substr(0, bytes.size() - 1), watched).events,
              std::vector<Event>{first});
    EXPECT_TRUE(parse_events("", watched).events.empty());
}

// A watcher on two folders of a temporary folder. The side folder serves as a marker: once its
// event has arrived, everything the kernel reported before it has been read too, so a test can
// prove that no event came without waiting for a timeout.
class WatcherInotify : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both folders must exist before they are added, since adding a missing path fails. If an
        // assertion here fails, the test body doesn't run.
        fs::create_directory(folder_);
        fs::create_directory(side_);
        auto created = Watcher::create();
        ASSERT_TRUE(created) << created.error().message;
        watcher_.emplace(std::move(*created));
        // Cleaning shows in the reported paths.
        auto added = watcher_->add(folder_.string() + "//./");
        ASSERT_TRUE(added) << added.error().message;
        added = watcher_->add(side_.string());
        ASSERT_TRUE(added) << added.error().message;
    }

    // The events up to the marker, which is created now, without the marker's own event.
    std::vector<Event> events_until_marker() {
        // Each call needs a new marker name: the earlier marker files are still there, and opening
        // one again would create nothing and so send no creation event.
        const std::string marker = (side_ / ("marker" + std::to_string(markers_++))).string();
        // The temporary stream creates the file, writes one byte and closes it within this
        // statement. Only the creation is reported.
        std::ofstream(marker).put('x');
        std::vector<Event> seen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            // A wait that times out gives an empty list, so the loop gets back to the deadline
            // check about once a second.
            auto events = watcher_->next_events(1000);
            if (!events) {
                // The fatal ASSERT macros work only in functions that return void, so the failure
                // is recorded here and the events seen so far are returned.
                ADD_FAILURE() << events.error().message;
                return seen;
            }
            for (Event& event : *events) {
                // Returning in the middle of a batch loses nothing the test needs, because the
                // test makes no further changes until this call returns.
                if (event == Event{EventKind::created, marker})
                    return seen;
                seen.push_back(std::move(event));
            }
        }
        ADD_FAILURE() << "the marker's event did not arrive";
        return seen;
    }

    // The path is built from the clean folder name, while SetUp added the folder with "//./" at
    // its end, so each comparison also checks the cleaning.
    std::string in_folder(const std::string& name) const { return (folder_ / name).string(); }
    // An existing file is truncated and rewritten in place, so only the first write to a path
    // counts as a creation.
    static void write_file(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    static Event created(const std::string& path) { return {EventKind::created, path}; }

    // This must stay the first member: the two folder paths below are built from it, and members
    // are initialised in the order of their declaration.
    testsupport::TempDir temp_;
    fs::path folder_ = temp_.path() / "watched";
    fs::path side_ = temp_.path() / "side";
    std::optional<Watcher> watcher_;
    int markers_ = 0;
};

TEST_F(WatcherInotify, EntriesCreatedOrMovedInAreReportedInOrder) {
    write_file(folder_ / "report.xml", "<testsuite/>");
    // This file is made beside the watched folder, so it is first reported when it is moved in.
    write_file(temp_.path() / "outside.xml", "<testsuite/>");
    fs::rename(temp_.path() / "outside.xml", folder_ / "moved-in.xml");
    // A rename inside the folder is a move out and a move in. Only the second half is reported,
    // under the new name.
    fs::rename(folder_ / "report.xml", folder_ / "renamed.xml");
    fs::create_symlink("renamed.xml", folder_ / "symlink.xml");
    fs::create_hard_link(folder_ / "renamed.xml", folder_ / "hardlink.xml");
    fs::create_directory(folder_ / "sub");
    // The removal isn't reported, but the file made next is, so "renamed.xml" is expected twice:
    // equal paths are not merged.
    fs::remove(folder_ / "renamed.xml");
    write_file(folder_ / "renamed.xml", "again");

    EXPECT_EQ(events_until_marker(), (std::vector<Event>{
                                         created(in_folder("report.xml")),
                                         created(in_folder("moved-in.xml")),
                                         created(in_folder("renamed.xml")),
                                         created(in_folder("symlink.xml")),
                                         created(in_folder("hardlink.xml")),
                                         created(in_folder("sub")),
                                         created(in_folder("renamed.xml")),
                                     }));
}

TEST_F(WatcherInotify, WritesAttributesRemovalsAndSubfolderContentsAreNotReported) {
    write_file(folder_ / "existing.xml", "first");
    fs::create_directory(folder_ / "sub");
    // This first marker uses up the two creations, so that the list after the changes below can be
    // expected to be empty.
    ASSERT_EQ(events_until_marker(),
              (std::vector<Event>{created(in_folder("existing.xml")), created(in_folder("sub"))}));

    write_file(folder_ / "existing.xml", "rewritten in place");
    std::ofstream(folder_ / "existing.xml", std::ios::app) << " and appended";
    fs::permissions(folder_ / "existing.xml", fs::perms::owner_read);
    write_file(folder_ / "sub" / "inner.xml", "inside the subfolder");
    fs::rename(folder_ / "existing.xml", temp_.path() / "moved-out.xml");
    fs::remove_all(folder_ / "sub");
    EXPECT_EQ(events_until_marker(), std::vector<Event>{});
}

TEST_F(WatcherInotify, RemovedFolderEndsTheWatchForGood) {
    write_file(folder_ / "inside.xml", "x");
    fs::remove_all(folder_);
    // The removal of inside.xml is not reported, and the end of the watch comes once, with the
    // folder's cleaned path. The side folder's watch goes on, which is why the marker still works.
    EXPECT_EQ(events_until_marker(), (std::vector<Event>{
                                         created(in_folder("inside.xml")),
                                         {EventKind::watch_ended, folder_.string()},
                                     }));

    // A new folder of the same name is a different folder, and not watched.
    fs::create_directory(folder_);
    write_file(folder_ / "late.xml", "x");
    EXPECT_EQ(events_until_marker(), std::vector<Event>{});
}

TEST_F(WatcherInotify, MovedFolderEndsTheWatchAndItsNewEntriesAreNotReported) {
    const fs::path moved = temp_.path() / "moved";
    fs::rename(folder_, moved);
    // Queued behind the move, before the watcher has seen it.
    write_file(moved / "early.xml", "x");
    // The kernel's watch follows the folder to its new name, so early.xml does send an event.
    // Reporting it would give a path under the old name, where no such file exists.
    EXPECT_EQ(events_until_marker(),
              (std::vector<Event>{{EventKind::watch_ended, folder_.string()}}));

    // Now the watcher has already seen the move. Neither the moved folder nor a new one under the
    // old name may send events any more.
    write_file(moved / "late.xml", "x");
    fs::create_directory(folder_);
    write_file(folder_ / "same-name.xml", "x");
    EXPECT_EQ(events_until_marker(), std::vector<Event>{});
}

TEST_F(WatcherInotify, WaitEndsEmptyWhenTheTimeoutPasses) {
    write_file(folder_ / "existing.xml", "x");
    ASSERT_EQ(events_until_marker(), std::vector<Event>{created(in_folder("existing.xml"))});
    // Only ignored changes arrive, so the wait goes on to its timeout.
    write_file(folder_ / "existing.xml", "rewritten");
    auto started = std::chrono::steady_clock::now();
    // The rewrite has already queued records, so the wait wakes early with nothing to report. It
    // must go on for the time that is left instead of returning an empty list at once.
    auto events = watcher_->next_events(100);
    ASSERT_TRUE(events) << events.error().message;
    EXPECT_TRUE(events->empty());
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
}

TEST_F(WatcherInotify, AddFailsWithTheSystemTextAlone) {
    write_file(temp_.path() / "regular", "x");
    // The system's own text, whatever the C library's release words it as.
    struct Case {
        fs::path path;
        int error_number;
    };
    const Case cases[] = {
        {temp_.path() / "regular" / "below", ENOTDIR},
        // The kernel would watch a file itself, and nothing would ever be created in it.
        {temp_.path() / "regular", ENOTDIR},
        {temp_.path() / "missing", ENOENT},
        {temp_.path() / "missing" / "deeper", ENOENT},
    };
    for (const Case& c : cases) {
        auto added = watcher_->add(c.path.string());
        ASSERT_FALSE(added) << c.path;
        // The comparison is exact, so a path or any other prefix added to the system's message
        // would fail the test.
        EXPECT_EQ(added.error().message, platform::system_text(c.error_number)) << c.path;
    }
}

TEST_F(WatcherInotify, MovedWatcherKeepsWatching) {
    Watcher moved = std::move(*watcher_);
    // Destroying the watcher that was moved from must not end the watches now held by the local
    // one. The next line moves it back, because events_until_marker reads from the member.
    watcher_.reset();
    watcher_.emplace(std::move(moved));
    write_file(folder_ / "after-move.xml", "x");
    EXPECT_EQ(events_until_marker(), std::vector<Event>{created(in_folder("after-move.xml"))});
}

}  // namespace
