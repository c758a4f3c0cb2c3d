// The watcher's reading thread: events held in order while the handler is busy, however many
// the kernel's own queue could hold, and read failures paced instead of spun.
#include "platform/system/watch_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using platform::system::watch::Event;
using platform::system::watch::EventKind;
using platform::system::watch::EventQueue;

Event created_event(const std::string& path) {
    return {EventKind::created, path};
}

std::vector<Event> take_all(EventQueue& queue) {
    std::vector<Event> taken;
    while (auto event = queue.pop_for(0ms))
        taken.push_back(std::move(*event));
    return taken;
}

TEST(WatchEventQueue, KeepsOrderCountsEachRunOfDroppedEventsOnceAndDropsAllOnceClosed) {
    EventQueue queue(3);
    EXPECT_EQ(queue.push({created_event("a"), created_event("b")}), 0u);
    EXPECT_EQ(queue.push({created_event("c"), created_event("d"), created_event("e")}), 1u);
    // Still full: the run of losses goes on, and is not counted again.
    EXPECT_EQ(queue.push({created_event("lost")}), 0u);
    EXPECT_EQ(queue.pop(), created_event("a"));
    // Room for one again: it is taken, and the next loss begins a run of its own.
    EXPECT_EQ(queue.push({created_event("f"), created_event("g")}), 1u);
    EXPECT_EQ(take_all(queue),
              (std::vector<Event>{created_event("b"), created_event("c"), created_event("f")}));
    EXPECT_EQ(queue.push({created_event("h")}), 0u);
    EXPECT_EQ(take_all(queue), std::vector<Event>{created_event("h")});

    // Closed: what it held is dropped, and so is everything pushed later, with no loss to tell.
    queue.push({created_event("i"), created_event("j")});
    queue.close();
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.push(
                  {created_event("k"), created_event("l"), created_event("m"), created_event("n")}),
              0u);
    EXPECT_FALSE(queue.pop_for(10ms).has_value());
}

TEST(WatchEventQueue, PopWaitsForAPushFromAnotherThread) {
    EventQueue queue;
    std::jthread pusher([&] { queue.push({created_event("late")}); });
    EXPECT_EQ(queue.pop(), created_event("late"));
}

// A failure that persists is reported once per pause, each pause twice the one before up to a
// cap, and a read that succeeds starts the count again.
TEST(WatchReaderLoop, FailuresArePacedAndCountedAfresh) {
    EventQueue queue;
    std::vector<Event> reported;
    std::vector<std::chrono::milliseconds> pauses;
    std::stop_source stop;
    int reads = 0;
    auto read = [&]() -> platform::Result<std::vector<Event>> {
        ++reads;
        if (reads == 9)
            return std::vector<Event>{created_event("recovered")};
        if (reads == 11) {
            stop.request_stop();
            return std::vector<Event>{};
        }
        return platform::fail("read: Input/output error " + std::to_string(reads));
    };
    platform::system::watch::read_until_stopped(
        stop.get_token(), read, [&](std::chrono::milliseconds time) { pauses.push_back(time); },
        queue, [&](const Event& event) { reported.push_back(event); });

    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 800ms, 1600ms,
                                                              3200ms, 5000ms, 5000ms, 100ms}));
    ASSERT_EQ(reported.size(), 9u);
    EXPECT_EQ(reported[0], (Event{EventKind::read_failed, "read: Input/output error 1"}));
    EXPECT_EQ(reported[8], (Event{EventKind::read_failed, "read: Input/output error 10"}));
    EXPECT_EQ(take_all(queue), std::vector<Event>{created_event("recovered")});
}

// A loss, the kernel's or the queue's own, and the end of the watch are told the moment they are
// read, while the entries read before them are still held; the entries go to the queue only.
TEST(WatchReaderLoop, LossesAndTheEndAreReportedAsTheyAreReadNotBehindHeldEntries) {
    EventQueue queue(2);
    const Event overflow{EventKind::overflow, ""};
    const Event ended{EventKind::watch_ended, "in"};
    std::vector<std::vector<Event>> reads = {
        {created_event("a"), overflow},
        // One more fits; the two after it are lost as one run.
        {created_event("b"), created_event("c"), created_event("d")},
        {ended},
    };
    std::stop_source stop;
    std::size_t next = 0;
    auto read = [&]() -> platform::Result<std::vector<Event>> {
        if (next + 1 == reads.size())
            stop.request_stop();
        return reads[next++];
    };
    std::vector<std::pair<Event, std::size_t>> reported;  // with the number held at that moment
    platform::system::watch::read_until_stopped(
        stop.get_token(), read, [](std::chrono::milliseconds) {}, queue,
        [&](const Event& event) { reported.emplace_back(event, queue.size()); });

    EXPECT_EQ(reported, (std::vector<std::pair<Event, std::size_t>>{
                            {overflow, 1}, {overflow, 2}, {ended, 2}}));
    EXPECT_EQ(take_all(queue), (std::vector<Event>{created_event("a"), created_event("b")}));
}

// While the handler holds the first file, more files arrive than the kernel's queue of the
// watcher holds: all of them are kept, in order, with no overflow. The files are made in
// batches, each once the ones before are held, so that the kernel's queue never overflows for
// a reader that a loaded machine left waiting: what is tested is how much the agent holds.
TEST(WatchReaderThread, HoldsMoreFilesThanTheKernelQueueWhileTheHandlerIsBusy) {
    TempDir temp;
    const std::filesystem::path folder = temp.path() / "in";
    std::filesystem::create_directory(folder);
    auto watcher = platform::system::watch::Watcher::create();
    ASSERT_TRUE(watcher) << watcher.error().message;
    ASSERT_TRUE(watcher->add(folder.string()));
    EventQueue queue;
    std::vector<Event> reported;
    std::mutex reported_mutex;
    auto reader =
        platform::system::watch::WatchReader::start(*watcher, queue, [&](const Event& event) {
            std::lock_guard lock(reported_mutex);
            reported.push_back(event);
        });
    ASSERT_TRUE(reader) << reader.error().message;

    const std::size_t total = inotify_queue_length() + 1000;
    constexpr std::size_t kBatch = 2000;
    std::vector<std::string> names;
    for (std::size_t made = 0; made < total;) {
        for (std::size_t end = std::min(total, made + kBatch); made < end; ++made) {
            names.push_back("r" + std::to_string(made) + ".xml");
            int fd = ::open((folder / names.back()).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
        ASSERT_TRUE(eventually([&] { return queue.size() >= made; }, kWait)) << queue.size();
    }

    std::vector<Event> events = take_all(queue);
    {
        std::lock_guard lock(reported_mutex);
        EXPECT_EQ(reported, std::vector<Event>{});
    }
    ASSERT_EQ(events.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        ASSERT_EQ(events[i], created_event((folder / names[i]).string())) << i;
}

}  // namespace
}  // namespace testsupport
