// Waiting for a new file's writer to finish: the lease's answers, the stamps where there is no
// lease, and the limit, with short waits injected.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "file/new_file.h"
#include "file/watched_folder.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using platform::system::Writers;
using Clock = std::chrono::steady_clock;

file::Settling quick_settling() {
    return {.first_wait = 0ms, .poll = 10ms, .steady_for = 150ms, .give_up_after = 20s};
}

// Answers of a lease in order, the last one for good; counts the looks.
struct ScriptedWriters {
    std::vector<Writers> answers;
    std::shared_ptr<std::atomic<int>> looks = std::make_shared<std::atomic<int>>(0);

    Writers operator()(const platform::system::Fd&, std::string_view) const {
        auto look = static_cast<size_t>((*looks)++);
        return answers[std::min(look, answers.size() - 1)];
    }
};

TEST(WaitUntilWritten, FollowsTheLeaseUntilNoWriterIsLeft) {
    testsupport::TempDir dir;
    const std::string file = (dir.path() / "r.xml").string();
    std::ofstream(file) << "<testsuite/>";
    struct Row {
        std::string name;
        std::vector<Writers> answers;
        int looks;
    } rows[] = {
        {"no writer", {Writers::none}, 1},
        {"a writer for three looks",
         {Writers::some, Writers::some, Writers::some, Writers::none},
         4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedWriters writers{row.answers};
        file::Settling settling = quick_settling();
        settling.writers = writers;
        file::wait_until_written(testsupport::folder_of(file), file, settling);
        EXPECT_EQ(*writers.looks, row.looks);
    }
}

TEST(WaitUntilWritten, AWriterThatNeverEndsIsLeftAfterTheLimit) {
    testsupport::TempDir dir;
    const std::string file = (dir.path() / "r.xml").string();
    std::ofstream(file) << "<testsuite/>";
    file::Settling settling = quick_settling();
    settling.give_up_after = 300ms;
    settling.writers = ScriptedWriters{{Writers::some}};
    auto start = Clock::now();
    file::wait_until_written(testsupport::folder_of(file), file, settling);
    auto took = Clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 10s);
}

// The real lease: the wait ends only once the test's own writer has closed the file.
TEST(WaitUntilWritten, EndsOnlyAfterTheWriterClosesTheFile) {
    testsupport::TempDir dir;
    const std::string file = (dir.path() / "r.xml").string();
    std::ofstream writer(file);
    writer << "<testsuite>" << std::flush;
    std::atomic<bool> closed = false;
    auto waited = std::async(std::launch::async, [&] {
        file::wait_until_written(testsupport::folder_of(file), file, quick_settling());
        return closed.load();
    });
    // Longer than the stamps would need to call the file steady.
    EXPECT_EQ(waited.wait_for(500ms), std::future_status::timeout);
    writer << "</testsuite>";
    closed = true;
    writer.close();
    EXPECT_TRUE(waited.get());
}

// Where no lease can be taken, the file must keep its size and time for `steady_for`: a file that
// grows every 20 ms is waited for until it stops, then for that long (a margin wide enough for
// a loaded machine that delays the growing thread).
TEST(WaitUntilWritten, WithoutALeaseWaitsUntilTheFileHoldsStill) {
    testsupport::TempDir dir;
    const std::string file = (dir.path() / "r.xml").string();
    std::ofstream(file) << "<testsuite>";
    file::Settling settling = quick_settling();
    settling.steady_for = 400ms;
    settling.writers = ScriptedWriters{{Writers::unknown}};
    std::atomic<bool> growing = true;
    Clock::time_point last_growth;
    std::thread grower([&] {
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(20ms);
            std::ofstream(file, std::ios::app) << "<testcase/>";
            last_growth = Clock::now();
        }
        growing = false;
    });
    file::wait_until_written(testsupport::folder_of(file), file, settling);
    auto ended = Clock::now();
    bool still_growing = growing;
    grower.join();
    EXPECT_FALSE(still_growing);
    EXPECT_GE(ended - last_growth, settling.steady_for);

    // Gone, or never there: nothing to wait for.
    auto start = Clock::now();
    file::wait_until_written(testsupport::folder_of((dir.path() / "missing.xml").string()),
                             (dir.path() / "missing.xml").string(), settling);
    EXPECT_LT(Clock::now() - start, settling.steady_for);
}

}  // namespace
