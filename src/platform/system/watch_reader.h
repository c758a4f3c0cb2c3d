// The watcher read on a thread of its own: every event the kernel reports is taken off the
// kernel's queue at once and held in order in memory, so that a busy folder cannot overflow the
// kernel's queue while the events before are being handled, however long that takes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/system/watcher.h"

namespace platform::system::watch {

/// How many events are held at most: 64 times the kernel's default queue
/// (fs.inotify.max_queued_events, 16384).
inline constexpr std::size_t kHeldEventLimit = std::size_t{1} << 20;

/// Entries to handle in the order they were read, handed from the thread that reads them to the
/// thread that acts on them. Safe to use from both.
class EventQueue {
  public:
    explicit EventQueue(std::size_t limit = kHeldEventLimit) : limit_(limit) {}

    /// Appends `events` in order. While the queue holds `limit` events, further ones are dropped.
    /// Gives how many unbroken runs of dropped events began: each is one loss to report.
    std::size_t push(std::vector<Event> events);

    /// Drops every held event, and every one pushed later: nothing more is to be handled.
    void close();

    /// Takes the oldest event, waiting for one as long as it takes.
    Event pop();

    /// Takes the oldest event, waiting for one at most `timeout`.
    std::optional<Event> pop_for(std::chrono::milliseconds timeout);

    /// How many events are held now.
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Event> events_;
    std::size_t limit_;
    bool dropping_ = false;
    bool closed_ = false;
};

/// The pause after the `failures`-th failed read in a row (from 1 on): 100 ms, doubled at every
/// further failure, at most 5 s.
std::chrono::milliseconds pause_after_failures(int failures);

/// One read of events, which may fail; the watcher's, or a test's stand-in.
using ReadEvents = std::function<Result<std::vector<Event>>()>;
/// Waits for the given time, or less when the reading is to stop.
using Pause = std::function<void(std::chrono::milliseconds)>;
/// Told, on the reading thread, of every event that is not an entry to handle (an overflow, an
/// ended watch, a failed read) the moment it is read, not behind the entries held before it.
using Report = std::function<void(const Event&)>;

/// Reads until `stop` is requested; appends the created entries of each read to `queue` and
/// reports every other event, and each run of entries the queue had no room for as an overflow,
/// as soon as it is read. A failed read is reported as a read_failed event and followed by a
/// pause as `pause_after_failures` says, so that a failure that persists is reported once per
/// pause, not in a tight loop; a read that succeeds starts the count again.
void read_until_stopped(const std::stop_token& stop, const ReadEvents& read, const Pause& pause,
                        EventQueue& queue, const Report& report);

/// Reads `watcher` into `queue` and `report`, as read_until_stopped does, on a thread of its own
/// from its start until its destruction, which stops the thread and waits for it. The watcher,
/// the queue and whatever `report` refers to must outlive the reader.
class WatchReader {
  public:
    /// Starts the thread. The error is the system's text alone (such as "Resource temporarily
    /// unavailable" when no thread can be made).
    static Result<std::unique_ptr<WatchReader>> start(Watcher& watcher, EventQueue& queue,
                                                      Report report);
    ~WatchReader();
    WatchReader(const WatchReader&) = delete;
    WatchReader& operator=(const WatchReader&) = delete;

  private:
    explicit WatchReader(Watcher& watcher) : watcher_(watcher) {}
    void pause(std::chrono::milliseconds time, const std::stop_token& stop);

    Watcher& watcher_;
    std::mutex pause_mutex_;
    std::condition_variable_any pause_ended_;
    std::jthread thread_;
};

}  // namespace platform::system::watch
