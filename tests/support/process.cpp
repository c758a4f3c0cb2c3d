// Child processes for end-to-end tests: spawn, feed standard input, collect output, bound time.
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <utility>

#include "platform/system/fd.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Both ends are owned, so an exception thrown later in spawn closes whatever pipes exist by then.
struct Pipe {
    platform::system::Fd read_end;
    platform::system::Fd write_end;
};

// O_CLOEXEC is set as the pipe is created, so a fork on another thread cannot carry these
// descriptors through an exec. A stray copy of a write end would keep the reader from ever seeing
// end of stream.
Pipe make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    return {platform::system::Fd(fds[0]), platform::system::Fd(fds[1])};
}

// The parent's side of a started child. The descriptors close themselves, but the pid is a plain
// number: whoever receives this must wait for the child, as run_process does with wait4 and
// BackgroundProcess with waitpid.
struct Spawned {
    pid_t pid;
    platform::system::Fd in;
    platform::system::Fd out;
    platform::system::Fd err;
};

// Everything the child needs is prepared before fork: between fork and exec only
// async-signal-safe calls are allowed, and the test process has other threads.
Spawned spawn(const std::filesystem::path& program, const RunOptions& options) {
    std::vector<std::string> args;
    // With empty_argv the child gets an argument vector holding just the terminating null, and
    // argv0 and args are ignored.
    if (!options.empty_argv) {
        args.push_back(options.argv0.empty() ? program.string() : options.argv0);
        args.insert(args.end(), options.args.begin(), options.args.end());
    }
    // The child does not inherit the test's environment. It sees the entries of options.env, plus
    // a default PATH when they name none.
    std::vector<std::string> env;
    bool has_path = false;
    for (const auto& [name, value] : options.env) {
        env.push_back(name + "=" + value);
        if (name == "PATH")
            has_path = true;
    }
    if (!has_path)
        env.push_back("PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    // These pointers refer to the strings inside args and env, so neither vector may change from
    // here until the exec.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program_path = program.string();
    std::string cwd = options.cwd.string();

    Pipe in = make_pipe();
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    platform::system::Fd out_file;
    if (!options.stdout_file.empty()) {
        // There is no O_CREAT, so the file must already exist. Opening it before the fork lets a
        // failure surface as an exception in the test instead of an exit code from the child.
        out_file = platform::system::Fd(open(options.stdout_file.c_str(), O_WRONLY | O_CLOEXEC));
        if (!out_file)
            throw std::runtime_error("cannot open " + options.stdout_file.string());
    }
    const bool set_core_limit = options.core_limit.has_value();
    // Soft and hard limit get the same value. The 0 from value_or is never applied, because the
    // child calls setrlimit only when set_core_limit is true.
    const rlimit core_limit{options.core_limit.value_or(0), options.core_limit.value_or(0)};
    platform::system::Fd master;
    std::string terminal_name;
    if (options.terminal) {
        // O_NOCTTY keeps the test process from acquiring the new terminal as its own. grantpt and
        // unlockpt must succeed before the child's side can be opened by the name ptsname_r
        // returns.
        master = platform::system::Fd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        char name[128];
        if (!master || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 ||
            ptsname_r(master.get(), name, sizeof name) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        terminal_name = name;
    }
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (options.terminal) {
            // A new session's leader that opens a terminal makes it its controlling terminal,
            // so the terminal's interrupt key reaches it as a signal.
            int open_flags = O_RDWR;
            // With own_process_group the child leads a new group but stays in the test's session,
            // and O_NOCTTY leaves the terminal uncontrolling. Otherwise setsid must come before
            // the open, since only a session leader can gain a controlling terminal that way.
            if (options.own_process_group) {
                setpgid(0, 0);
                open_flags |= O_NOCTTY;
            } else {
                setsid();
            }
            int terminal = open(terminal_name.c_str(), open_flags);
            if (terminal < 0)
                _exit(125);
            // Input and output share the terminal, while standard error stays a pipe, so the two
            // output streams can still be told apart. A stdout_file has no effect in this mode.
            dup2(terminal, 0);
            dup2(terminal, 1);
        } else {
            // dup2 gives the copy no close-on-exec flag, so descriptors 0, 1 and 2 survive the
            // exec while the originals close.
            dup2(in.read_end.get(), 0);
            dup2(out_file ? out_file.get() : out.write_end.get(), 1);
        }
        dup2(err.write_end.get(), 2);
        // Each setup failure has its own exit status: 124 for the core limit, 125 for the
        // terminal, 126 for the folder, 127 for the exec. _exit skips exit handlers and stdio
        // buffers, which are copies of the parent's.
        if (set_core_limit && setrlimit(RLIMIT_CORE, &core_limit) != 0)
            _exit(124);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        // execve does not search PATH, and it runs after chdir, so a relative program path is
        // resolved against options.cwd.
        execve(program_path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The child's ends close as the pipes go out of scope.
    if (options.terminal) {
        // A second descriptor for the same terminal lets input and output be closed separately.
        // Closing the input copy does not hang up the terminal while the output one is open.
        platform::system::Fd input(fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
        return {pid, std::move(input), std::move(master), std::move(err.read_end)};
    }
    if (out_file)
        out.read_end.reset();  // nothing comes down the pipe
    return {pid, std::move(in.write_end), std::move(out.read_end), std::move(err.read_end)};
}

// Exactly one field is set: a child that returns 3 gives exit_status 3, one killed by SIGKILL
// gives signal 9. The other field keeps its initial value.
void decode_status(int status, RunResult& result) {
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
}

// Reads what is available on fd into sink; returns false at end of stream.
bool drain(int fd, std::string& sink) {
    char buffer[65536];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
        sink.append(buffer, static_cast<size_t>(n));
        return true;
    }
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

RunResult run_process(const std::filesystem::path& program, const RunOptions& options) {
    // Writing to a child that has closed its input then fails with EPIPE instead of killing the
    // test process.
    signal(SIGPIPE, SIG_IGN);
    Spawned child = spawn(program, options);
    RunResult result;
    std::string_view pending = options.stdin_data;
    platform::system::Fd& in = child.in;
    platform::system::Fd& out = child.out;
    platform::system::Fd& err = child.err;
    if (pending.empty())
        in.reset();
    // POLLOUT promises only some room. A blocking write of a large input could stall while the
    // child is itself stuck on a full output pipe that nobody is reading.
    if (in)
        fcntl(in.get(), F_SETFL, O_NONBLOCK);
    auto deadline = Clock::now() + options.timeout;
    while (out || err) {
        // The remaining time is computed anew each round, so steady output cannot extend the
        // total. Less than one millisecond truncates to 0 and counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            // The killed child is still reaped below, so a timed-out result carries signal 9 as
            // well as the output read so far.
            kill(child.pid, SIGKILL);
            break;
        }
        pollfd fds[3];
        int count = 0;
        if (out)
            fds[count++] = {out.get(), POLLIN, 0};
        if (err)
            fds[count++] = {err.get(), POLLIN, 0};
        if (in)
            fds[count++] = {in.get(), POLLOUT, 0};
        if (poll(fds, count, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < count; ++i) {
            // An interrupted poll also arrives here; revents still holds its initial 0, so nothing
            // is read or written that round.
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == in.get()) {
                ssize_t n = ::write(in.get(), pending.data(), pending.size());
                if (n > 0)
                    pending.remove_prefix(static_cast<size_t>(n));
                // Closing the input once all is written gives the child its end of file. A child
                // that stopped reading (EPIPE) also ends the feeding, but its output is still
                // collected.
                if (pending.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    in.reset();
                }
            } else if (fds[i].fd == out.get()) {
                if (!drain(out.get(), result.out))
                    out.reset();
            } else if (fds[i].fd == err.get()) {
                if (!drain(err.get(), result.err))
                    err.reset();
            }
        }
    }
    // The loop can end with input left over, when both outputs closed first. Closing it before the
    // wait lets a child still reading reach end of file and exit.
    in.reset();
    out.reset();
    err.reset();
    int status = 0;
    struct rusage usage {};
    // wait4 reports the resource usage of this one child, where getrusage would mix in other
    // children already reaped.
    while (wait4(child.pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    decode_status(status, result);
    // Linux gives ru_maxrss in KiB, so no conversion is needed.
    result.max_rss_kib = usage.ru_maxrss;
    return result;
}

RunResult run_agent(const RunOptions& options) {
    return run_process(DRAVEL_AGENT_PATH, options);
}

BackgroundProcess::BackgroundProcess(const std::filesystem::path& program,
                                     const RunOptions& options) {
    signal(SIGPIPE, SIG_IGN);
    Spawned child = spawn(program, options);
    pid_ = child.pid;
    // Standard input is written in one go; background programs here read little or nothing.
    if (!options.stdin_data.empty()) {
        std::string_view data = options.stdin_data;
        while (!data.empty()) {
            ssize_t n = ::write(child.in.get(), data.data(), data.size());
            if (n <= 0)
                break;
            data.remove_prefix(static_cast<size_t>(n));
        }
    }
    if (options.terminal) {
        // terminal_ is a borrowed number for the settings calls; input_ owns the descriptor. It
        // has to be read before the move.
        terminal_ = child.in.get();
        input_ = std::move(child.in);
    }
    // Without a terminal this closes the pipe, so the child sees end of file after stdin_data.
    // With one, the descriptor now lives in input_.
    child.in.reset();
    // The thread owns both streams and closes each at its end. It uses this object's members, so
    // it must be joined before they are destroyed.
    reader_ = std::thread([this, out = std::move(child.out), err = std::move(child.err)]() mutable {
        while (out || err) {
            pollfd fds[2];
            int count = 0;
            if (out)
                fds[count++] = {out.get(), POLLIN, 0};
            if (err)
                fds[count++] = {err.get(), POLLIN, 0};
            if (poll(fds, count, -1) < 0 && errno != EINTR)
                break;
            // Both streams are read before either is announced: a child writes one before the
            // other, so a waiter woken by the later one must also find the earlier one's text.
            std::string out_chunk;
            std::string err_chunk;
            bool out_open = true;
            bool err_open = true;
            for (int i = 0; i < count; ++i) {
                if (fds[i].revents == 0)
                    continue;
                if (fds[i].fd == out.get())
                    out_open = drain(out.get(), out_chunk);
                else
                    err_open = drain(err.get(), err_chunk);
            }
            if (!out_open)
                out.reset();
            if (!err_open)
                err.reset();
            // The reads above ran without the lock, so out(), err() and the waiters are never held
            // up by them.
            std::lock_guard lock(mutex_);
            out_ += out_chunk;
            err_ += err_chunk;
            changed_.notify_all();
        }
        std::lock_guard lock(mutex_);
        // This releases waiters whose text can no longer arrive, and tells wait() that the output
        // is complete.
        streams_closed_ = true;
        changed_.notify_all();
    });
}

BackgroundProcess::~BackgroundProcess() {
    // A destructor that threw would end the whole test binary; a process that cannot be stopped
    // here has failed its test already, through the waits that gave up on it.
    try {
        // Stopping comes before joining, because the reader thread runs until the child's streams
        // close. A set result_ means the child is already reaped and its pid must not be signalled
        // again.
        if (!result_)
            stop(SIGTERM);
        if (reader_.joinable())
            reader_.join();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "BackgroundProcess: not stopped: %s\n", failure.what());
    }
}

bool BackgroundProcess::wait_for(bool from_stdout, std::string_view text,
                                 std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The closed streams end the wait early, so the text is searched once more. If a child prints
    // "read" and exits, waiting for "ready" returns false at once, not after the timeout. All
    // output since the start is searched, so earlier text matches immediately.
    return changed_.wait_for(lock, timeout, [&] {
        const std::string& stream = from_stdout ? out_ : err_;
        return stream.find(text) != std::string::npos || streams_closed_;
    }) && (from_stdout ? out_ : err_).find(text) != std::string::npos;
}

bool BackgroundProcess::wait_until(
    const std::function<bool(const std::string&, const std::string&)>& done,
    std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // done runs with mutex_ held, so it should look only at its two arguments and not call out()
    // or err(). It can run many times, and once more after the wait.
    return changed_.wait_for(lock, timeout, [&] { return done(out_, err_) || streams_closed_; }) &&
           done(out_, err_);
}

bool BackgroundProcess::wait_for_both(std::string_view out_text, std::string_view err_text,
                                      std::chrono::milliseconds timeout) {
    return wait_until(
        [&](const std::string& out, const std::string& err) {
            return out.find(out_text) != std::string::npos &&
                   err.find(err_text) != std::string::npos;
        },
        timeout);
}

bool BackgroundProcess::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
    return wait_for(true, text, timeout);
}

bool BackgroundProcess::wait_for_error(std::string_view text, std::chrono::milliseconds timeout) {
    return wait_for(false, text, timeout);
}

std::string BackgroundProcess::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

void BackgroundProcess::write_input(std::string_view bytes) {
    // A write may take only part of the bytes, so the loop continues with the rest. input_ is
    // filled only for a child started with options.terminal.
    while (!bytes.empty()) {
        ssize_t n = ::write(input_.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("cannot write to the child's input");
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

std::optional<struct termios> BackgroundProcess::terminal_settings() const {
    // On the controlling side, the terminal requests act on the child's side of the pair.
    struct termios settings {};
    if (terminal_ < 0 || tcgetattr(terminal_, &settings) != 0)
        return std::nullopt;
    return settings;
}

bool BackgroundProcess::set_terminal_settings(const struct termios& settings) const {
    // TCSANOW applies the change at once, without waiting for pending output.
    return terminal_ >= 0 && tcsetattr(terminal_, TCSANOW, &settings) == 0;
}

std::string BackgroundProcess::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

std::optional<RunResult> BackgroundProcess::wait(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so later calls are answered from the stored result.
    if (result_)
        return result_;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // The streams close when the child (and anything it left) is gone.
            {
                // The inner block releases mutex_ before the join: the reader needs the lock for
                // its last append, and out() and err() below take it too.
                std::unique_lock lock(mutex_);
                changed_.wait_for(lock, std::chrono::seconds(5), [&] { return streams_closed_; });
            }
            if (reader_.joinable())
                reader_.join();
            RunResult result;
            decode_status(status, result);
            result.out = out();
            result.err = err();
            result_ = result;
            return result_;
        }
        // The deadline is checked after waitpid, so even a timeout of 0 notices a child that has
        // already ended.
        if (Clock::now() >= deadline)
            return std::nullopt;
        // A child's end cannot be awaited with a timeout portably; poll the status briefly.
        std::unique_lock lock(mutex_);
        // New output wakes this early, which only causes another status check; 10 ms is the
        // longest pause between checks.
        changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
}

RunResult BackgroundProcess::stop(int signal_number, std::chrono::milliseconds timeout) {
    if (result_)
        return *result_;
    // The pid is still this child's, because it stays reserved until wait() reaps it.
    kill(pid_, signal_number);
    if (auto result = wait(timeout))
        return *result;
    kill(pid_, SIGKILL);
    auto result = wait(std::chrono::seconds(10));
    if (!result)
        throw std::runtime_error("child did not end after SIGKILL");
    // Here timed_out means the child had to be killed. wait() has already stored a result without
    // the flag, so the changed copy replaces it for later callers.
    result->timed_out = true;
    result_ = result;
    return *result;
}

std::size_t inotify_queue_length() {
    // If the file cannot be opened, the stream is already in a failed state and the extraction
    // leaves length at its default.
    std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
    std::size_t length = 16384;  // the kernel's default, should the setting be unreadable
    in >> length;
    return length;
}

int inotify_watch_count(pid_t pid) {
    int count = 0;
    std::error_code error;
    // The error overload yields an empty range when the process is gone, so the count is then 0.
    for (const auto& entry : std::filesystem::directory_iterator(
             std::filesystem::path("/proc") / std::to_string(pid) / "fdinfo", error)) {
        std::ifstream info(entry.path());
        for (std::string line; std::getline(info, line);)
            count += line.rfind("inotify wd:", 0) == 0;
    }
    return count;
}

size_t count_of(std::string_view text, std::string_view part) {
    size_t count = 0;
    // The search resumes one character on, so overlapping matches count: "aa" occurs twice in
    // "aaa". An empty part matches at every position and gives the length plus one.
    for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

std::string mask_log_prefixes(const std::string& text) {
    // Only a stamp at the start of the text or right after a newline matches; one inside a line
    // stays. The newline is part of the match, so $1 puts it back. Being static, the pattern is
    // compiled once.
    static const std::regex prefix(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    return std::regex_replace(text, prefix, "$1<ts> ");
}

}  // namespace testsupport
