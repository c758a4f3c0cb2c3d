// The folder watcher over Linux inotify.
#include "platform/system/watcher.h"

#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <set>

namespace platform::system::watch {
namespace {

// Only what the agent acts on: writes, attribute changes and removals in a busy folder would
// otherwise fill the kernel's queue (and overflow it) with events that are dropped anyway.
// IN_ONLYDIR refuses a path that is not a folder, where the kernel would watch a file and never
// report a new entry.
constexpr uint32_t kWatchedEvents =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// A read must have room for at least one record with the longest name, or the kernel refuses
// it with EINVAL (inotify(7)); room for many keeps a burst to few reads.
constexpr size_t kRecordRoom = sizeof(struct inotify_event) + NAME_MAX + 1;
constexpr size_t kReadSize = 64 * kRecordRoom;

}  // namespace

std::string clean_path(std::string_view path) {
    const bool rooted = !path.empty() && path.front() == '/';
    std::vector<std::string_view> kept;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view element = path.substr(0, slash);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
        if (element.empty() || element == ".")
            continue;
        if (element == ".." && !kept.empty() && kept.back() != "..")
            kept.pop_back();
        else if (element != ".." || !rooted)  // a relative path keeps the ".." it cannot resolve
            kept.push_back(element);
    }
    std::string cleaned = rooted ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0)
            cleaned += '/';
        cleaned += kept[i];
    }
    return cleaned.empty() ? "." : cleaned;
}

Batch parse_events(std::string_view bytes, const WatchedPaths& watched) {
    Batch batch;
    // Events already queued behind the end of a watch (a moved folder keeps reporting its
    // entries until the watch is removed) must not show up under the old path.
    std::set<int> ended;
    constexpr size_t kHeader = sizeof(struct inotify_event);
    while (bytes.size() >= kHeader) {
        // The records of a hand-made buffer need not be aligned, hence the copy.
        struct inotify_event raw {};
        std::memcpy(&raw, bytes.data(), kHeader);
        if (bytes.size() - kHeader < raw.len)
            break;
        std::string_view name = bytes.substr(kHeader, raw.len);
        bytes.remove_prefix(kHeader + raw.len);
        // The kernel pads the name with zero bytes up to an aligned length.
        name = name.substr(0, name.find('\0'));

        if (raw.mask & IN_Q_OVERFLOW) {
            batch.events.push_back({EventKind::overflow, ""});
            continue;
        }
        auto found = watched.find(raw.wd);
        if (found == watched.end() || ended.contains(raw.wd))
            continue;
        const std::string& folder = found->second;
        if (raw.mask & (IN_CREATE | IN_MOVED_TO)) {
            batch.events.push_back({EventKind::created, folder + "/" + std::string(name)});
        } else if (raw.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
            // IN_IGNORED alone means the watch went away for another reason (an unmount).
            ended.insert(raw.wd);
            batch.ended_watches.push_back(raw.wd);
            batch.events.push_back({EventKind::watch_ended, folder});
        }
    }
    return batch;
}

Result<Watcher> Watcher::create() {
    Fd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!inotify)
        return std::unexpected(system_error(errno));
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake)
        return std::unexpected(system_error(errno));
    return Watcher(std::move(inotify), std::move(wake));
}

Status Watcher::add(std::string_view path) {
    std::string name(path);
    int wd = ::inotify_add_watch(inotify_.get(), name.c_str(), kWatchedEvents);
    if (wd < 0)
        return std::unexpected(system_error(errno));
    watched_[wd] = clean_path(path);
    return {};
}

Result<std::vector<Event>> Watcher::next_events(int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    alignas(struct inotify_event) std::array<char, kReadSize> buffer;
    for (;;) {
        int wait_ms = -1;
        if (timeout_ms >= 0) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        std::array<pollfd, 2> ready{{{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}}};
        int polled = ::poll(ready.data(), ready.size(), wait_ms);
        if (polled < 0 && errno != EINTR)
            return std::unexpected(system_error("poll", errno));
        if (polled == 0)
            return std::vector<Event>{};
        if (polled < 0)
            continue;
        if (ready[1].revents != 0) {
            uint64_t count = 0;
            // Consumed so that the next wait blocks again; nothing else is in it to lose.
            [[maybe_unused]] ssize_t drained = ::read(wake_.get(), &count, sizeof count);
            return std::vector<Event>{};
        }

        ssize_t count = ::read(inotify_.get(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return std::unexpected(system_error("read", errno));
        }
        Batch batch =
            parse_events(std::string_view(buffer.data(), static_cast<size_t>(count)), watched_);
        for (int wd : batch.ended_watches) {
            // A moved folder is still watched by the kernel and would go on reporting its
            // entries; a deleted one is already gone, and removing it again fails harmlessly.
            ::inotify_rm_watch(inotify_.get(), wd);
            watched_.erase(wd);
        }
        if (!batch.events.empty())
            return std::move(batch.events);
    }
}

void Watcher::wake() {
    const uint64_t one = 1;
    // Fails only when the counter is full, and then a wake is pending anyway.
    [[maybe_unused]] ssize_t written = ::write(wake_.get(), &one, sizeof one);
}

}  // namespace platform::system::watch
