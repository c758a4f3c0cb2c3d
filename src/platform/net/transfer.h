// One exchange on the wire: a request written to a connection at most once, its reply read
// through libcurl's callbacks, under the agent's own clocks and limits.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/net/http_message.h"
#include "platform/net/redirect.h"
#include "platform/system/buffer.h"

namespace platform::net::http {

/// One request of a call as it goes on the wire.
struct Outgoing {
    Hop hop;
    std::vector<RequestHeader> headers;
    const system::Buffer* body = nullptr;  // the caller's body, never copied; null for none
    int unread_body_status = 0;
};

/// Sends `outgoing` through `proxy` (empty text: direct) on the process's session and reads the
/// reply. A request of which any byte was written is never written again; a kept connection
/// found dead before that is replaced. The error's text is the cause alone, with every password
/// masked; the caller names the method and URL.
Result<Response> perform(const Outgoing& outgoing, const std::string& proxy);

}  // namespace platform::net::http
