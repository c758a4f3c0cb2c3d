// Creating and closing a test run on the quillmoor service.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "config/credentials.h"
#include "platform/system/secret.h"

namespace integration {

/// Why a run request came to nothing, as the lines to print on standard output, each with its
/// line feed, before the process ends with status 1: a one-shot run can do nothing without its
/// run.
struct RunFailure {
    std::vector<std::string> lines;
};

/// Creates a run for the organization and project of `creds` and returns its id, which the
/// caller stores in its record.
std::expected<std::string, RunFailure> CreateRun(const config::Credentials& creds,
                                                 const platform::system::Secret& accessToken);

/// Closes the run `creds.RunId` and returns the id of the reply, which the caller stores in its
/// record.
std::expected<std::string, RunFailure> CloseRun(const config::Credentials& creds,
                                                const platform::system::Secret& accessToken);

}  // namespace integration
