// Creating and closing a test run on the quillmoor service.
#pragma once

#include <string>

#include "config/credentials.h"
#include "platform/system/secret.h"

namespace integration {

/// Creates a run for Creds.Organization and Creds.Project, stores its id in Creds.RunId and
/// returns it. On failure prints its message and ends the process with status 1.
std::string CreateRun(const platform::system::Secret& accessToken);

/// Closes the run Creds.RunId, replaces Creds.RunId with the id of the reply and returns it.
/// On failure prints its message and ends the process with status 1.
std::string CloseRun(const platform::system::Secret& accessToken);

/// Creates a run for the organization and project of `creds` and returns its id, which the
/// caller stores. On failure prints its message and ends the process with status 1.
std::string CreateRun(const config::Credentials& creds,
                      const platform::system::Secret& accessToken);

/// Closes the run `creds.RunId` and returns the id of the reply, which the caller stores. On
/// failure prints its message and ends the process with status 1.
std::string CloseRun(const config::Credentials& creds, const platform::system::Secret& accessToken);

}  // namespace integration
