// Who the user is and where results go: the record shared by every request.
#pragma once

#include <string>

namespace config {

/// The user's sign-in and target. Fields are empty until set.
struct Credentials {
    std::string Username;
    std::string Password;
    std::string Organization;
    std::string Project;
    std::string Repository;
    std::string RunId;
};

/// The one process-wide record. Written only before any second thread exists (by the entry or
/// the sign-in) and by run creation and closing; read afresh by every request.
extern Credentials Creds;

}  // namespace config
