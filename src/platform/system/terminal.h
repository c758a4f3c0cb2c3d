// The terminal: whether standard input is one, and reading a line from it without echo.
#pragma once

#include <functional>

#include "platform/error.h"
#include "platform/system/secret.h"

namespace platform::system::terminal {

/// Whether `fd` is a terminal, that is, whether its terminal settings can be read.
bool is_terminal(int fd);

/// Reads one line from the terminal at `fd` with echo off, byte by byte: a line feed ends it
/// (and is not part of it), a carriage return is skipped, a backspace drops the last byte, and
/// an end-of-file key does not end it. The terminal's settings are put back on every way out,
/// including an interrupt, termination, quit or hang-up signal, which then ends the process as
/// that signal would have. A job-control stop (SIGTSTP, SIGTTIN, SIGTTOU, where they were not
/// ignored or handled) puts them back too before the process stops; every continue turns echo
/// off again. Signal dispositions are as before once the read returns. A process ended by
/// platform::exit_process while the read is open gets them back as well. A terminal that has
/// gone away fails the read; so does one whose settings cannot be read or applied.
/// `once_hidden` runs once echo is off, before the first byte is read: a prompt printed there
/// cannot be answered while echo is still on.
Result<Secret> read_hidden_line(int fd, const std::function<void()>& once_hidden = {});

}  // namespace platform::system::terminal
