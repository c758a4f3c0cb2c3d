// No-echo terminal input. The changed settings have one owner, which puts them back on every
// path: normal return, error, a fatal exit (through restore_pending) and the signals a user or a
// dying terminal sends while the entry is open.
#include "platform/terminal.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

namespace platform::terminal {

namespace {

// What a signal handler needs to put the terminal back. Only plain data, since a handler may
// touch nothing else; `g_pending` is set last and cleared first.
volatile std::sig_atomic_t g_pending = 0;
int g_fd = -1;
struct termios g_saved {};

constexpr std::array<int, 4> kRestoringSignals = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

void restore_saved() {
    // tcsetattr is async-signal-safe; a failure leaves nothing better to do.
    if (g_pending)
        ::tcsetattr(g_fd, TCSANOW, &g_saved);
}

void on_signal(int number) {
    restore_saved();
    g_pending = 0;
    // The handler was installed with SA_RESETHAND, so the disposition is the default again:
    // re-raised, the signal ends the process as it would have without us once we return.
    ::raise(number);
}

/// Owns the changed settings of one hidden entry and the signal handlers that guard them.
class EchoOffGuard {
  public:
    EchoOffGuard(int fd, const struct termios& saved) {
        g_fd = fd;
        g_saved = saved;
        g_pending = 1;
        for (std::size_t i = 0; i < kRestoringSignals.size(); ++i)
            installed_[i] = install(kRestoringSignals[i], previous_[i]);
    }
    ~EchoOffGuard() {
        restore_saved();
        g_pending = 0;
        for (std::size_t i = 0; i < kRestoringSignals.size(); ++i) {
            if (installed_[i])
                ::sigaction(kRestoringSignals[i], &previous_[i], nullptr);
        }
    }
    EchoOffGuard(const EchoOffGuard&) = delete;
    EchoOffGuard& operator=(const EchoOffGuard&) = delete;

  private:
    // Only a signal that would end the process anyway gets a handler: one that the parent
    // chose to ignore (nohup, for one) stays ignored.
    static bool install(int number, struct sigaction& previous) {
        if (::sigaction(number, nullptr, &previous) != 0 || previous.sa_handler != SIG_DFL)
            return false;
        struct sigaction action {};
        action.sa_handler = &on_signal;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        return ::sigaction(number, &action, nullptr) == 0;
    }

    std::array<struct sigaction, kRestoringSignals.size()> previous_{};
    std::array<bool, kRestoringSignals.size()> installed_{};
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
            return fail(system_text(errno));
        }
        if (count == 0) {
            if (hung_up(fd))
                return fail(system_text(EIO));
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

Result<Secret> read_hidden_line(int fd) {
    struct termios saved {};
    if (::tcgetattr(fd, &saved) != 0)
        return fail(system_text(errno));
    struct termios hidden = saved;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    hidden.c_lflag |= ICANON | ISIG;
    hidden.c_iflag |= ICRNL;

    EchoOffGuard guard(fd, saved);
    // TCSANOW: applied at once, without draining output or discarding typed-ahead input.
    if (::tcsetattr(fd, TCSANOW, &hidden) != 0)
        return fail(system_text(errno));
    return read_bytes(fd);
}

void restore_pending() {
    restore_saved();
    g_pending = 0;
}

}  // namespace platform::terminal
