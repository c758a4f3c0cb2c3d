// Asking the service to process uploaded files.
#pragma once

#include <span>
#include <string>

#include "config/credentials.h"
#include "platform/error.h"
#include "platform/system/secret.h"

namespace file {

/// Posts the ids as a JSON array to API_BASE_URL's process endpoint for the target of `creds`;
/// prints "✅ Process completed!" on status 200.
platform::Status processFiles(const config::Credentials& creds,
                              std::span<const std::string> fileIDs,
                              const platform::system::Secret& accessToken);

}  // namespace file
