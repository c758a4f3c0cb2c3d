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

std::size_t EventQueue::push(std::vector<Event> events) {
    if (events.empty())
        return 0;
    std::size_t losses = 0;
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return 0;
        for (Event& event : events) {
            if (events_.size() < limit_) {
                events_.push_back(std::move(event));
                dropping_ = false;
            } else if (!dropping_) {
                // One loss for the whole run: the log says files were lost, not how many.
                ++losses;
                dropping_ = true;
            }
        }
    }
    ready_.notify_one();
    return losses;
}

void EventQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    events_.clear();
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

namespace {

void hold(std::vector<Event>& entries, EventQueue& queue, const Report& report) {
    for (std::size_t losses = queue.push(std::exchange(entries, {})); losses > 0; --losses)
        report(Event{EventKind::overflow, ""});
}

}  // namespace

void read_until_stopped(const std::stop_token& stop, const ReadEvents& read, const Pause& pause,
                        EventQueue& queue, const Report& report) {
    int failures = 0;
    while (!stop.stop_requested()) {
        auto events = read();
        if (!events) {
            report(Event{EventKind::read_failed, std::move(events.error().message)});
            pause(pause_after_failures(++failures));
            continue;
        }
        failures = 0;
        // The entries before a report are held first, so that an ended watch drops them too.
        std::vector<Event> entries;
        for (Event& event : *events) {
            if (event.kind == EventKind::created) {
                entries.push_back(std::move(event));
                continue;
            }
            hold(entries, queue, report);
            report(event);
        }
        hold(entries, queue, report);
    }
}

Result<std::unique_ptr<WatchReader>> WatchReader::start(Watcher& watcher, EventQueue& queue,
                                                        Report report) {
    std::unique_ptr<WatchReader> reader(new WatchReader(watcher));
    WatchReader* self = reader.get();
    // std::thread reports a thread the system refuses by throwing; nothing above expects that.
    try {
        reader->thread_ =
            std::jthread([self, &queue, report = std::move(report)](const std::stop_token& stop) {
                read_until_stopped(
                    stop, [self] { return self->watcher_.next_events(); },
                    [self, stop](std::chrono::milliseconds time) { self->pause(time, stop); },
                    queue, report);
            });
    } catch (const std::system_error& refused) {
        return std::unexpected(system_error(refused.code().value()));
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
