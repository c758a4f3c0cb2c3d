// The interactive sign-in at the terminal: user name, password, token check and target.
#pragma once

#include "config/credentials.h"

namespace auth {

/// Asks for the user name and password, proves them with one token request, asks for the
/// organization, project and repository (offering the ones saved last time), saves config.json
/// and returns the filled record, which is Creds itself so that the password is held only once.
/// Ends the process with status 1 when the token request fails, when the password cannot be
/// read from the terminal, or when standard input has nothing left to answer with.
const config::Credentials& GetUserCredentials();

}  // namespace auth
