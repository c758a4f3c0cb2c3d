// The interactive sign-in at the terminal: user name, password, token check and target.
#pragma once

#include <string>
#include <string_view>

#include "config/credentials.h"
#include "platform/line_reader.h"
#include "platform/secret.h"

namespace auth {

/// Asks for the user name and password, proves them with one token request, asks for the
/// organization, project and repository (offering the ones saved last time), saves config.json
/// and returns the filled record, which is Creds itself so that the password is held only once.
/// Ends the process with status 1 when the token request fails, when the password cannot be
/// read from the terminal, or when standard input has nothing left to answer with.
const config::Credentials& GetUserCredentials();

/// Prints `prompt` and returns the next line without its line feed; a last line without one is
/// taken whole. Nothing else is removed.
std::string readInput(std::string_view prompt, platform::LineReader& reader);

/// Reads one line: yes when it is exactly "y" or empty (after its line feed is dropped).
bool readYesNo(platform::LineReader& reader);

/// Prints "Enter your password: " and reads the password: without echo at a terminal, else as
/// the next line of `reader`.
platform::Secret readPassword(platform::LineReader& reader);

}  // namespace auth
