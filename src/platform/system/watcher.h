// The folder watcher: inotify events of watched folders turned into created entries, queue
// overflows and ended watches.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/system/fd.h"

namespace platform::system::watch {

/// `path` cleaned lexically like Go's path.Clean: repeated slashes become one, "." elements
/// are dropped, ".." removes the element before it (and is dropped right after the root of an
/// absolute path), a trailing slash is dropped unless the path is "/", and an empty result is ".".
std::string clean_path(std::string_view path);

/// What a reported event means to the watcher's user.
enum class EventKind {
    created,      // an entry was created in a watched folder or moved into it
    overflow,     // the kernel's event queue overflowed and events were lost
    watch_ended,  // the watched folder itself was deleted or moved; it is no longer watched
    read_failed,  // reading the kernel's events failed
};

/// One event, in the order the kernel reported it.
struct Event {
    EventKind kind = EventKind::created;
    /// created: the cleaned watched path, "/" and the entry's name; watch_ended: the cleaned
    /// watched path; read_failed: the failure's text; overflow: empty.
    std::string path;

    bool operator==(const Event&) const = default;
};

/// The error text that stands for an overflow event.
inline constexpr std::string_view kOverflowMessage =
    "inotify event queue overflowed; some events were lost";

/// Watch descriptor to the cleaned path it watches.
using WatchedPaths = std::map<int, std::string>;

/// The events of one read, and the watch descriptors that ended in it.
struct Batch {
    std::vector<Event> events;
    std::vector<int> ended_watches;
};

/// Turns raw `struct inotify_event` records, as one read(2) returns them, into events. Records
/// of descriptors missing from `watched`, or that follow the end of their watch, are dropped;
/// a cut-off record at the end is ignored.
Batch parse_events(std::string_view bytes, const WatchedPaths& watched);

/// Owner of one inotify instance and the folders it watches.
class Watcher {
  public:
    /// Opens an inotify instance, close-on-exec and non-blocking. The error is the system's
    /// text alone (such as "Too many open files").
    static Result<Watcher> create();

    /// Watches the folder `path` (not its subfolders) for entries created in it or moved into
    /// it, and for its own deletion or move; nothing else enters the kernel's queue. A path
    /// that is not a folder is refused. The error is the system's text alone, without the path
    /// (such as "No such file or directory" or "Not a directory").
    Status add(std::string_view path);

    /// Waits until the kernel reports events and returns those of one read, at least one. A
    /// negative timeout waits for good; when `timeout_ms` passes first, or `wake` is called
    /// meanwhile from another thread, the result is empty. Interrupted waits and reads are
    /// resumed. The error names the failed call.
    Result<std::vector<Event>> next_events(int timeout_ms = -1);

    /// Ends the current or the next wait of `next_events` early; safe from any thread.
    void wake();

  private:
    Watcher(Fd inotify, Fd wake) : inotify_(std::move(inotify)), wake_(std::move(wake)) {}

    Fd inotify_;
    Fd wake_;  // an eventfd that ends a wait from another thread
    WatchedPaths watched_;
};

}  // namespace platform::system::watch
