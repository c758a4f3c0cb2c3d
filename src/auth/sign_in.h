// The interactive sign-in at the terminal: user name, password, token check and target.
#pragma once

#include "config/credentials.h"

namespace auth {

/// Asks for the user name and password, proves them with one token request, asks for the
/// organization, project and repository (offering the ones saved last time), saves config.json
/// and returns the filled record (its RunId empty), whose password is the one copy the process
/// holds. Ends the process with status 1 when the token request fails, when the password cannot
/// be read from the terminal, or when standard input has nothing left to answer with.
config::Credentials GetUserCredentials();

}  // namespace auth
