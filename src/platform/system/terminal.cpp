// No-echo terminal input. The changed settings have one owner, which puts them back on every
// path: normal return, error, a fatal exit (through a hook of the exit routine) and the signals
// a user or a dying terminal sends while the entry is open. A job-control stop puts them back
// too, and the continue after it turns echo off again, whatever the shell did to the terminal
// meanwhile.
#include "platform/system/terminal.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#include "platform/exit.h"

namespace platform::system::terminal {

namespace {

// What a signal handler needs to put the terminal back. Only plain data, since a handler may
// touch nothing else; `g_pending` is set last and cleared first.
volatile std::sig_atomic_t g_pending = 0;
int g_fd = -1;
struct termios g_saved {};

// The stop signals of job control: the terminal's suspend key, and reading or changing the
// terminal from the background.
constexpr std::array<int, 3> kStopSignals = {SIGTSTP, SIGTTIN, SIGTTOU};

void restore_saved() {
    // tcsetattr is async-signal-safe; a failure leaves nothing better to do.
    if (g_pending)
        ::tcsetattr(g_fd, TCSANOW, &g_saved);
}

// The entry's own change to a copy of the settings, at its start and after every continue.
void hide_input(struct termios& settings) {
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    settings.c_lflag |= ICANON | ISIG;
    settings.c_iflag |= ICRNL;
}

// Whether this process may change the terminal: it is in the foreground, or the terminal is not
// its controlling one. A job in the background leaves the terminal to the one in front.
bool in_foreground() {
    pid_t front = ::tcgetpgrp(g_fd);
    return front < 0 || front == ::getpgrp();
}

// Turns echo off again on the terminal as it is now: while the process was stopped, the shell
// (or the user at another prompt) may have changed it, echo on first of all.
void hide_again() {
    struct termios settings {};
    if (g_pending && in_foreground() && ::tcgetattr(g_fd, &settings) == 0) {
        hide_input(settings);
        ::tcsetattr(g_fd, TCSANOW, &settings);
    }
}

void on_continue(int) {
    int saved_errno = errno;
    hide_again();
    errno = saved_errno;
}

void on_stop(int number) {
    int saved_errno = errno;
    // From the background the terminal belongs to the job in front, whose settings stay.
    if (in_foreground())
        restore_saved();
    // Stopped by the default action, so that the shell sees an ordinary stopped job: the
    // handler steps aside, the signal comes again and is let through once it is pending.
    struct sigaction stop_action {};
    stop_action.sa_handler = SIG_DFL;
    sigemptyset(&stop_action.sa_mask);
    struct sigaction ours {};
    ::sigaction(number, &stop_action, &ours);
    ::raise(number);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, number);
    ::sigprocmask(SIG_UNBLOCK, &just_this, nullptr);  // stopped here until a SIGCONT
    ::sigaction(number, &ours, nullptr);
    // The kernel drops a stop signal for a process group that no shell controls; the entry
    // then goes on without any continue, and echo must go off again all the same.
    hide_again();
    errno = saved_errno;
}

// exit_process skips destructors, so the guard below cannot put the settings back on that way
// out; this hook does, from whichever thread ends the process.
void restore_at_exit() {
    restore_saved();
    g_pending = 0;
}

void on_signal(int number) {
    restore_at_exit();
    // The handler was installed with SA_RESETHAND, so the disposition is the default again:
    // re-raised, the signal ends the process as it would have without us once we return.
    ::raise(number);
}

// Every signal the entry handles, in one list: the guard installs and removes them together.
// The first four end the process as they would have, once the settings are back.
struct Guarded {
    int number;
    void (*handler)(int);
    bool once;    // back to the default as the handler starts (SA_RESETHAND), else SA_RESTART
    bool always;  // installed whatever the disposition was, not only over the default
};
constexpr std::array<Guarded, 8> kGuarded = {{
    {SIGINT, &on_signal, true, false},
    {SIGTERM, &on_signal, true, false},
    {SIGQUIT, &on_signal, true, false},
    {SIGHUP, &on_signal, true, false},
    {SIGTSTP, &on_stop, false, false},
    {SIGTTIN, &on_stop, false, false},
    {SIGTTOU, &on_stop, false, false},
    // A continue never ends or stops the process, so its handler costs nothing where the
    // signal was ignored, and a stop that no handler saw (SIGSTOP) is followed by it too.
    {SIGCONT, &on_continue, false, true},
}};

/// Owns the changed settings of one hidden entry and the signal handlers that guard them.
class EchoOffGuard {
  public:
    EchoOffGuard(int fd, const struct termios& saved) {
        static const bool registered = run_at_exit(&restore_at_exit);
        (void)registered;
        g_fd = fd;
        g_saved = saved;
        g_pending = 1;
        for (std::size_t i = 0; i < kGuarded.size(); ++i)
            installed_[i] = install(kGuarded[i], previous_[i]);
    }
    ~EchoOffGuard() {
        // Held back while the settings go back and the handlers leave, so that none of them
        // runs halfway; once let through they meet the dispositions of before the entry.
        sigset_t guarded;
        sigemptyset(&guarded);
        for (const Guarded& signal : kGuarded)
            sigaddset(&guarded, signal.number);
        sigset_t before;
        ::sigprocmask(SIG_BLOCK, &guarded, &before);
        restore_saved();
        g_pending = 0;
        for (std::size_t i = 0; i < kGuarded.size(); ++i) {
            if (installed_[i])
                ::sigaction(kGuarded[i].number, &previous_[i], nullptr);
        }
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
    }
    EchoOffGuard(const EchoOffGuard&) = delete;
    EchoOffGuard& operator=(const EchoOffGuard&) = delete;

  private:
    // Only a signal that would end or stop the process anyway gets a handler: one that the
    // parent chose to ignore (nohup, for one) stays ignored.
    static bool install(const Guarded& signal, struct sigaction& previous) {
        if (::sigaction(signal.number, nullptr, &previous) != 0 ||
            (!signal.always && previous.sa_handler != SIG_DFL)) {
            return false;
        }
        struct sigaction action {};
        action.sa_handler = signal.handler;
        // A stop and continue inside a call (the entry's own tcsetattr from the background
        // raises SIGTTOU) must not fail the call: it is restarted, as without a handler.
        action.sa_flags = signal.once ? SA_RESETHAND : SA_RESTART;
        // The stop signals wait while any handler runs: a stop inside a handler would leave
        // the terminal half done.
        sigemptyset(&action.sa_mask);
        for (int number : kStopSignals)
            sigaddset(&action.sa_mask, number);
        return ::sigaction(signal.number, &action, nullptr) == 0;
    }

    std::array<struct sigaction, kGuarded.size()> previous_{};
    std::array<bool, kGuarded.size()> installed_{};
};

// After a read of no bytes: a live terminal reports nothing more (the user typed the
// end-of-file key), one that was hung up or closed reports a hang-up at once.
bool hung_up(int fd) {
    struct pollfd entry {
        fd, POLLIN, 0
    };
    if (::poll(&entry, 1, 0) < 0)
        return false;
    return (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

Result<Secret> read_bytes(int fd) {
    Secret line;
    for (;;) {
        char byte = 0;
        ssize_t count = ::read(fd, &byte, 1);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(system_error(errno));
        }
        if (count == 0) {
            if (hung_up(fd))
                return std::unexpected(system_error(EIO));
            continue;
        }
        if (byte == '\n')
            break;
        if (byte == '\r')
            continue;
        if (byte == '\b')
            line.pop_back();
        else
            line.push_back(byte);
        wipe(&byte, 1);
    }
    return line;
}

}  // namespace

bool is_terminal(int fd) {
    struct termios settings {};
    return ::tcgetattr(fd, &settings) == 0;
}

Result<Secret> read_hidden_line(int fd, const std::function<void()>& once_hidden) {
    struct termios saved {};
    if (::tcgetattr(fd, &saved) != 0)
        return std::unexpected(system_error(errno));
    struct termios hidden = saved;
    hide_input(hidden);

    EchoOffGuard guard(fd, saved);
    // TCSANOW: applied at once, without draining output or discarding typed-ahead input.
    if (::tcsetattr(fd, TCSANOW, &hidden) != 0)
        return std::unexpected(system_error(errno));
    if (once_hidden)
        once_hidden();
    return read_bytes(fd);
}

}  // namespace platform::system::terminal
