// The agent's exit statuses and its one way out of the process.
#pragma once

namespace platform {

/// Exit statuses of the agent.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

/// Something that must be undone before the process ends. It may run from any thread, even
/// while the code that registered it is in the middle of its work, so it touches only plain
/// data and async-signal-safe calls.
using ExitHook = void (*)();

/// The most hooks that can be registered; a registration past it is refused.
inline constexpr int kMaxExitHooks = 8;

/// Registers `hook` to run when exit_process ends the process, after any registered before it
/// (the reverse order of registration, as atexit runs its handlers). Returns false when the
/// registry is full.
bool run_at_exit(ExitHook hook);

/// Ends the process at once with the given status: the registered hooks run, then nothing else
/// is flushed or cleaned up (no destructors), since every output of the agent is written
/// unbuffered.
[[noreturn]] void exit_process(int status);

}  // namespace platform
