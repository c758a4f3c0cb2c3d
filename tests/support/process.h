// Runs a program as a child process and captures its standard output, error and exit status.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/system/fd.h"
// A test that runs a process also makes it a folder and waits on it: both come with this header.
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace testsupport {

struct RunOptions {
    std::vector<std::string> args;              // without the program's name
    std::map<std::string, std::string> env;     // the child's whole environment (PATH is added)
    std::string stdin_data;                     // written to the child's standard input
    std::filesystem::path cwd;                  // empty: the test's working directory
    std::chrono::milliseconds timeout{60'000};  // the child is killed after this long
    std::string argv0;                          // empty: the program's path
    bool empty_argv = false;  // start with no argument at all, not even the program's name
    /// Standard input and output are a pseudo-terminal that is the child's controlling
    /// terminal (BackgroundProcess only); standard error stays a pipe.
    bool terminal = false;
    /// With `terminal`: the child stays in the test's session, in a process group of its own,
    /// and the terminal is not its controlling terminal. Stop signals then stop it; a group
    /// alone in a session of its own is orphaned, and the kernel drops them.
    bool own_process_group = false;
    /// When set, standard output is this file (/dev/full, say) instead of a pipe.
    std::filesystem::path stdout_file;
    /// When set, the child's core-file limit (soft and hard) before it starts.
    std::optional<unsigned long> core_limit;
};

struct RunResult {
    int exit_status = -1;  // -1 when killed by a signal
    int signal = 0;
    bool timed_out = false;
    std::string out;
    std::string err;
    long max_rss_kib = 0;  // peak resident memory (run_process only)
};

/// Runs `program` to its end (or until the timeout) and returns what it printed.
RunResult run_process(const std::filesystem::path& program, const RunOptions& options);

/// Runs the built agent.
RunResult run_agent(const RunOptions& options);

/// A program running beside the test, its output collected as it comes. The destructor ends it
/// (SIGTERM, then SIGKILL) and reaps it.
class BackgroundProcess {
  public:
    BackgroundProcess(const std::filesystem::path& program, const RunOptions& options);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    pid_t pid() const { return pid_; }
    /// Waits until standard output contains `text`; false on timeout or when the process ended.
    bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout);
    /// Waits until standard error contains `text`; false on timeout or when the process ended.
    bool wait_for_error(std::string_view text, std::chrono::milliseconds timeout);
    /// Waits until standard output contains `out_text` and standard error `err_text` (an empty
    /// text is there at once), for a test that then looks at both; false as above.
    bool wait_for_both(std::string_view out_text, std::string_view err_text,
                       std::chrono::milliseconds timeout);
    /// Waits until `done(out, err)` holds for what the process has printed; false on timeout or
    /// when its streams closed first.
    bool wait_until(const std::function<bool(const std::string&, const std::string&)>& done,
                    std::chrono::milliseconds timeout);
    std::string out() const;
    std::string err() const;
    /// Writes to the child's standard input: keys typed at its terminal, in terminal mode.
    void write_input(std::string_view bytes);
    /// The settings of the child's terminal, in terminal mode.
    std::optional<struct termios> terminal_settings() const;
    /// Changes the settings of the child's terminal from outside, as a shell may; false when
    /// that fails.
    bool set_terminal_settings(const struct termios& settings) const;
    /// Waits for the process to end by itself; nothing when it is still running at the timeout.
    std::optional<RunResult> wait(std::chrono::milliseconds timeout);
    /// Sends `signal`, waits for the end (SIGKILL after the timeout) and returns the result.
    RunResult stop(int signal, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

  private:
    bool wait_for(bool from_stdout, std::string_view text, std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int terminal_ = -1;  // the pseudo-terminal's controlling side, owned by input_
    platform::system::Fd input_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool streams_closed_ = false;
    std::optional<RunResult> result_;
    std::thread reader_;
};

/// How many inotify watches the process holds, from /proc/PID/fdinfo. The watch mode announces
/// nothing when it begins to watch, so tests wait for this instead.
int inotify_watch_count(pid_t pid);

/// How many events the kernel queues for one inotify instance before it overflows
/// (fs.inotify.max_queued_events, read now).
std::size_t inotify_queue_length();

/// How many times `part` occurs in `text` (overlaps counted).
size_t count_of(std::string_view text, std::string_view part);

/// Replaces every log prefix "YYYY/MM/DD HH:MM:SS " at the start of a line with "<ts> ", so
/// standard error can be compared byte for byte.
std::string mask_log_prefixes(const std::string& text);

}  // namespace testsupport
