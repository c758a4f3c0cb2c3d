// Who the user is and where results go: the record shared by every request.
#pragma once

#include <string>

#include "platform/system/secret.h"

namespace config {

/// The user's sign-in and target. Fields are empty until set. Move-only, since the password is
/// held once and wiped when dropped.
struct Credentials {
    std::string Username;
    platform::system::Secret Password;
    std::string Organization;
    std::string Project;
    std::string Repository;
    std::string RunId;
};

/// The one process-wide record. Written only before any second thread exists (by the entry or
/// the sign-in) and by run creation and closing; read afresh by every request.
extern Credentials Creds;

}  // namespace config
