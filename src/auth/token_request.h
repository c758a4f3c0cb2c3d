// The access token request to the identity server (OAuth 2.0 password grant).
#pragma once

#include "config/credentials.h"
#include "platform/error.h"
#include "platform/system/secret.h"

namespace auth {

/// Signs in with the user name and password of `creds` at KEYCLOAK_TOKEN_URL and returns the
/// "access_token" of a 200 reply (possibly empty). Prints nothing; never ends the process.
platform::Result<platform::system::Secret> GetAccessToken(const config::Credentials& creds);

}  // namespace auth
