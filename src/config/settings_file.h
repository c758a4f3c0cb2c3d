// config.json in the working directory: remembers the last organization, project and repository.
#pragma once

#include <string>

#include "config/credentials.h"

namespace config {

/// Reads "config.json" from the working directory. A missing, unreadable or malformed file
/// gives empty fields; never prints, logs or fails. The password is never taken from the file.
Credentials LoadConfig();

/// Writes "config.json" (never the password) in the indented layout. A new file gets 0644 less
/// the umask, an existing file keeps its permission bits. A failed write is silent.
void SaveConfig(const Credentials& creds);

/// The exact text SaveConfig writes.
std::string encode_config(const Credentials& creds);

}  // namespace config
