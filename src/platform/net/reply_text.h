// How a message shows a reply's body: whoever answers (the server, a proxy, anything in between)
// chooses those bytes, and they must neither steer the terminal nor start lines of their own.
#pragma once

#include <string>

#include "platform/net/http_client.h"

namespace platform::net::http {

/// The body of `response` as an error message shows it: "empty reply, status N" when it has
/// none, so that the message still says what came back; else text::quote_if_control's text of
/// it (quoted as Go's strconv.Quote writes it when it holds a control character, otherwise
/// unchanged, byte for byte). The body is the one the client kept: at most kMaxReplyBody bytes.
std::string shown_body(const Response& response);

}  // namespace platform::net::http
