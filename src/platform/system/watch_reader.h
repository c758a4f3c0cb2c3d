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

/// Events in the order they were read, handed from the thread that reads them to the thread
/// that acts on them. Safe to use from both.
class EventQueue {
  public:
    explicit EventQueue(std::size_t limit = kHeldEventLimit) : limit_(limit) {}

    /// Appends `events` in order. While the queue holds `limit` events, further ones are dropped,
    /// and one overflow event stands where each unbroken run of them was dropped.
    void push(std::vector<Event> events);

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
};

/// The pause after the `failures`-th failed read in a row (from 1 on): 100 ms, doubled at every
/// further failure, at most 5 s.
std::chrono::milliseconds pause_after_failures(int failures);

/// One read of events, which may fail; the watcher's, or a test's stand-in.
using ReadEvents = std::function<Result<std::vector<Event>>()>;
/// Waits for the given time, or less when the reading is to stop.
using Pause = std::function<void(std::chrono::milliseconds)>;

/// Reads until `stop` is requested and appends what each read gives to `queue`. A failed read
/// appends a read_failed event and pauses as `pause_after_failures` says before the next read,
/// so that a failure that persists is reported once per pause, not in a tight loop; a read that
/// succeeds starts the count again.
void read_until_stopped(const std::stop_token& stop, const ReadEvents& read, const Pause& pause,
                        EventQueue& queue);

/// Reads `watcher` into `queue` on a thread of its own from its start until its destruction,
/// which stops the thread and waits for it. Both must outlive the reader.
class WatchReader {
  public:
    /// Starts the thread. The error is the system's text alone (such as "Resource temporarily
    /// unavailable" when no thread can be made).
    static Result<std::unique_ptr<WatchReader>> start(Watcher& watcher, EventQueue& queue);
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
