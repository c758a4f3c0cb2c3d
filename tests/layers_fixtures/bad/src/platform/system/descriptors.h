// The system's headers belong here: nothing is reported.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include "platform/error.h"
