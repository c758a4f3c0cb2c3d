// The redirect rules of one call: which replies redirect, how the next request differs from the
// last, and when the chain ends. Plain functions over status, method, URLs and headers, so that
// every rule is checked without a socket.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/net/http_message.h"
#include "platform/net/url.h"

namespace platform::net::http {

/// The most requests one call makes; a redirect past them ends the call.
inline constexpr int kMaxRequests = 10;

/// One request of a call as the redirect rules shape it. The header values and the body bytes
/// stay in the caller's Request; hop_headers picks the headers for it.
struct Hop {
    std::string method;
    url::Url url;
    /// False once a 301, 302 or 303 has turned the call into a GET: the body and its
    /// "Content-Type" stay off for the rest of the call.
    bool with_body = true;
    /// False from the first hop to a host that is neither the first host nor a subdomain of it:
    /// "Authorization" stays off for the rest of the call.
    bool with_authorization = true;
    /// The "Referer" to send, or empty text for none.
    std::string referer;
};

/// The first request of a call: the caller's method and URL (a ":" without port digits
/// removed), with body and every header.
Hop first_hop(const Request& request);

/// A redirect that ends the call: the URL its error names, and the cause.
struct RedirectFailure {
    std::string shown_url;
    Error cause;
};

/// What follows a reply with `status` (and `location`, its "Location" header) to `hop`, the
/// `requests_made`th request of a call that began at `first_url`. Nothing when the reply is the
/// call's answer: a status other than 301, 302, 303, 307 and 308, or a redirect without a
/// Location. Otherwise the next hop: after 301, 302 and 303 a GET without body, after 307 and
/// 308 the same method and body; a Referer unless it goes from https to http. A redirect fails
/// when its Location does not parse (`failed to parse Location header "LOCATION": ...`, naming
/// the URL of `hop`), when it goes from https to http ("redirect from https to http refused") or
/// when it would be the 11th request ("stopped after 10 redirects"); the last two name the
/// Location as received. Every password shown is "***".
std::expected<std::optional<Hop>, RedirectFailure> next_hop(
    const url::Url& first_url, const Hop& hop, int requests_made, int status,
    const std::optional<std::string>& location);

/// The caller's headers for `hop`, in their order, each value copied into wiped memory of its
/// own: without "Authorization" when the hop carries no credentials, without "Content-Type" when
/// it carries no body, and with its Referer (in the place of a "Referer" of the caller's).
std::vector<RequestHeader> hop_headers(const std::vector<RequestHeader>& headers, const Hop& hop);

}  // namespace platform::net::http
