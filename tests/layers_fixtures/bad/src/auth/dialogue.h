// An agent folder that calls the system itself, in the spellings an include may take.
// clang-format off
#pragma once

#include <curl/curl.h>
#  include <fcntl.h>
#include<sys/stat.h>
#include <string>
#include <unistd.h>

#include "config/settings.h"
