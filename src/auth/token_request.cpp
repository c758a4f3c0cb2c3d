// The access token request (being built).
#include "auth/token_request.h"

namespace auth {

platform::Result<std::string> GetAccessToken() {
    return platform::fail("token request not built yet");
}

}  // namespace auth
