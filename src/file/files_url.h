// Addresses of the service's file endpoints.
#pragma once

#include <string>
#include <string_view>

#include "config/credentials.h"

namespace file {

/// `base`, the value of API_BASE_URL, followed by "/orgs/ORG/projects/PROJECT/repos/REPO/files/"
/// and `action`, the parts of `creds` inserted as they are.
std::string files_url(std::string_view base, const config::Credentials& creds,
                      std::string_view action);

}  // namespace file
