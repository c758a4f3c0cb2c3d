// The one exit routine. It knows nothing of what the hooks undo: a subsystem that leaves the
// process in a state the next program must not inherit (a system::terminal without echo) registers
// its own repair, so that a fatal exit from any thread still makes it.
#include "platform/exit.h"

#include <array>
#include <atomic>
#include <cstdlib>

namespace platform {

namespace {

// Never emptied: a registration claims a slot through the count, then fills it, so that
// exit_process reads the slots without a lock and skips one that is not filled yet.
std::array<std::atomic<ExitHook>, kMaxExitHooks> g_hooks{};
std::atomic<int> g_hook_count{0};

}  // namespace

bool run_at_exit(ExitHook hook) {
    int slot = g_hook_count.load();
    do {
        if (slot >= kMaxExitHooks)
            return false;
    } while (!g_hook_count.compare_exchange_weak(slot, slot + 1));
    g_hooks[static_cast<std::size_t>(slot)].store(hook);
    return true;
}

void exit_process(int status) {
    for (int slot = g_hook_count.load(); slot-- > 0;) {
        if (ExitHook hook = g_hooks[static_cast<std::size_t>(slot)].load())
            hook();
    }
    std::_Exit(status);
}

}  // namespace platform
