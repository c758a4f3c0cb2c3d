// The access token request to the identity server (OAuth 2.0 password grant).
#pragma once

#include <string>

#include "platform/error.h"

namespace auth {

/// Signs in with Creds.Username and Creds.Password at KEYCLOAK_TOKEN_URL and returns the
/// "access_token" of a 200 reply (possibly empty). Prints nothing; never ends the process.
platform::Result<std::string> GetAccessToken();

}  // namespace auth
