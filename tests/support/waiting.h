// How long a test waits, and waiting on a state that announces no change of its own.
#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

/// The bound on every wait of a test (for a program's output or exit, for a state to change):
/// long enough to hold on a loaded two-core machine, short enough that a fault fails soon.
inline constexpr std::chrono::seconds kWait{30};

/// For states that announce no change of their own (a process's terminal settings, its
/// watches): looks at `condition` every few milliseconds until it holds; false after `timeout`.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace testsupport
