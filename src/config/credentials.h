// Who the user is and where results go: the record that every request is given.
#pragma once

#include <string>

#include "platform/system/secret.h"

namespace config {

/// The user's sign-in and target. Fields are empty until set. Move-only, since the password is
/// held once and wiped when dropped. The entry holds the one record of the process and passes it
/// to every request that needs it.
struct Credentials {
    std::string Username;
    platform::system::Secret Password;
    std::string Organization;
    std::string Project;
    std::string Repository;
    std::string RunId;
};

}  // namespace config
