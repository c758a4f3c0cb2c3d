// The watcher's reading thread and the queue of held events.
#include "platform/system/watch_reader.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace platform::system::watch {
namespace {

constexpr std::chrono::milliseconds kFirstPause{100};
constexpr std::chrono::milliseconds kLongestPause{5000};

}  // namespace

void EventQueue::push(std::vector<Event> events) {
    if (events.empty())
        return;
    {
        std::lock_guard lock(mutex_);
        for (Event& event : events) {
            // The marker may take the queue to one more than `limit_`, so two events must be taken
            // before a new one fits. With a limit of 2, pushing A, B, C, D holds A, B and one
            // overflow; after one pop the size is 2, and a further event is dropped without a
            // second marker.
            if (events_.size() < limit_) {
                events_.push_back(std::move(event));
                dropping_ = false;
            } else if (!dropping_) {
                // The one event past the limit: the handler learns where files were lost.
                events_.push_back(Event{EventKind::overflow, ""});
                dropping_ = true;
            }
        }
    }
    // One wake-up serves a whole batch for a single consumer, since its next pop tests the queue
    // before it waits.
    ready_.notify_one();
}

Event EventQueue::pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !events_.empty(); });
    Event event = std::move(events_.front());
    events_.pop_front();
    return event;
}

std::optional<Event> EventQueue::pop_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [this] { return !events_.empty(); }))
        return std::nullopt;
    Event event = std::move(events_.front());
    events_.pop_front();
    return event;
}

std::size_t EventQueue::size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

std::chrono::milliseconds pause_after_failures(int failures) {
    std::chrono::milliseconds pause = kFirstPause;
    // Failures 1, 2 and 3 give 100, 200 and 400 ms; the seventh reaches 6400, which is cut to
    // 5000. Stopping there also keeps a large count from overflowing the doubling.
    for (int i = 1; i < failures && pause < kLongestPause; ++i)
        pause *= 2;
    return std::min(pause, kLongestPause);
}

void read_until_stopped(const std::stop_token& stop, const ReadEvents& read, const Pause& pause,
                        EventQueue& queue) {
    int failures = 0;
    // The stop is seen only between calls, so a `read` that blocks has to be ended by whoever
    // requests it.
    while (!stop.stop_requested()) {
        auto events = read();
        if (events) {
            failures = 0;
            queue.push(std::move(*events));
            continue;
        }
        std::vector<Event> failed;
        failed.push_back(Event{EventKind::read_failed, std::move(events.error().message)});
        queue.push(std::move(failed));
        pause(pause_after_failures(++failures));
    }
}

Result<std::unique_ptr<WatchReader>> WatchReader::start(Watcher& watcher, EventQueue& queue) {
    std::unique_ptr<WatchReader> reader(new WatchReader(watcher));
    // The thread keeps the address of the heap object, which stays the same when the `unique_ptr`
    // is moved to the caller.
    WatchReader* self = reader.get();
    // std::thread reports a thread the system refuses by throwing; nothing above expects that.
    try {
        reader->thread_ = std::jthread([self, &queue](const std::stop_token& stop) {
            read_until_stopped(
                stop, [self] { return self->watcher_.next_events(); },
                [self, stop](std::chrono::milliseconds time) { self->pause(time, stop); }, queue);
        });
    } catch (const std::system_error& refused) {
        return fail(system_text(refused.code().value()));
    }
    return reader;
}

WatchReader::~WatchReader() {
    // No thread is joinable when `start` failed to create one and drops the reader.
    if (!thread_.joinable())
        return;
    // The request must come before the wake: a thread woken first could find no stop requested and
    // block in the next read. It also cuts short a pause in progress.
    thread_.request_stop();
    // The thread may be waiting in the kernel, where a stop request does not reach it.
    watcher_.wake();
    thread_.join();
}

void WatchReader::pause(std::chrono::milliseconds time, const std::stop_token& stop) {
    std::unique_lock lock(pause_mutex_);
    // Ends early when the reader is being destroyed.
    pause_ended_.wait_for(lock, stop, time, [] { return false; });
}

}  // namespace platform::system::watch
