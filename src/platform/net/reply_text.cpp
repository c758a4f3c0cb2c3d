// How a message shows a reply's body.
#include "platform/net/reply_text.h"

#include "platform/text/text.h"

namespace platform::net::http {

std::string shown_body(const Response& response) {
    if (response.body.empty())
        return "empty reply, status " + std::to_string(response.status);
    return text::quote_if_control(response.body);
}

}  // namespace platform::net::http
