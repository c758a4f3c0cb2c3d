// The one exit routine. It knows nothing of what the hooks undo: a subsystem that leaves the
// process in a state the next program must not inherit (a system::terminal without echo) registers
// its own repair, so that a fatal exit from any thread still makes it.
#include "platform/exit.h"

#include <array>
#include <cstdlib>
#include <mutex>

// The sanitizer build's leak check runs at exit(3), which _Exit skips; it is called here instead.
#if defined(__SANITIZE_ADDRESS__)
#define DRAVEL_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DRAVEL_LEAK_CHECK 1
#endif
#endif
#ifdef DRAVEL_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace platform {

namespace {

// Registered early, by the thread that sets something up; read by whichever thread ends the
// process. A lock is enough: neither runs in a signal handler.
std::mutex g_hooks_mutex;
std::array<ExitHook, kMaxExitHooks> g_hooks{};
int g_hook_count = 0;

}  // namespace

bool run_at_exit(ExitHook hook) {
    std::lock_guard lock(g_hooks_mutex);
    if (g_hook_count >= kMaxExitHooks)
        return false;
    g_hooks[static_cast<std::size_t>(g_hook_count++)] = hook;
    return true;
}

void exit_process(int status) {
    {
        std::lock_guard lock(g_hooks_mutex);
        for (int slot = g_hook_count; slot-- > 0;)
            g_hooks[static_cast<std::size_t>(slot)]();
    }
#ifdef DRAVEL_LEAK_CHECK
    // Every failure path ends here: a leak on one of them fails the sanitizer suite as a leak
    // on the way out of main does.
    __lsan_do_leak_check();
#endif
    std::_Exit(status);
}

}  // namespace platform
