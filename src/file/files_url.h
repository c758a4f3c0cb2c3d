// Addresses of the service's file endpoints.
#pragma once

#include <string>
#include <string_view>

namespace file {

/// API_BASE_URL followed by "/orgs/ORG/projects/PROJECT/repos/REPO/files/" and `action`, the
/// parts inserted as they are.
std::string files_url(std::string_view action);

}  // namespace file
