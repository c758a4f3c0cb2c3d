// The agent's HTTP client: the hops of a call follow the redirect rules, each after the checks
// Go's transport makes before it dials, and proxy choice and error texts follow Go's net/http
// client, whose behaviour the agent's peers and scripts expect. libcurl moves the bytes of each
// hop (transfer.h).
#include "platform/net/http_client.h"

#include <string>
#include <string_view>
#include <utility>

#include "platform/net/curl_handles.h"
#include "platform/net/proxy.h"
#include "platform/net/redirect.h"
#include "platform/net/transfer.h"
#include "platform/net/url.h"
#include "platform/net/url_masking.h"
#include "platform/text/text.h"

namespace platform::net::http {
namespace {

bool valid_header_value(std::string_view value) {
    for (char ch : value) {
        unsigned char c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    }
    return true;
}

// The url.Error "Op" of Go: "POST" reads "Post".
std::string error_op(std::string_view method) {
    std::string op = text::to_lower(method);
    if (!op.empty())
        op[0] = method[0];
    return op;
}

// One request with the checks Go's transport makes before it dials, in the same order.
Result<Response> exchange(const Outgoing& outgoing, const ProxyRules& proxies) {
    const url::Url& target = outgoing.hop.url;
    if (target.scheme != "http" && target.scheme != "https")
        return fail("unsupported protocol scheme " + text::quote(target.scheme));
    // A token from the sign-in reply ends up in a header value.
    for (const RequestHeader& header : outgoing.headers) {
        if (!valid_header_value(header.value.view())) {
            // The value itself may be a secret and is never shown.
            return fail("net/http: invalid header field value for " + text::quote(header.name));
        }
    }
    if (target.host.empty())
        return fail("http: no Host in request URL");
    auto proxy = proxy_for(proxies, target);
    if (!proxy)
        return std::unexpected(proxy.error());
    return perform(outgoing, *proxy);
}

}  // namespace

Result<Response> send(const Request& request, const ProxyRules& proxies) {
    const std::string op = error_op(request.method);
    auto described = [&op](std::string_view shown_url, Error cause) {
        return wrap_error(op + " " + text::quote(shown_url) + ": ", std::move(cause));
    };
    const Hop first = first_hop(request);
    Hop hop = first;
    for (int requests_made = 1;; ++requests_made) {
        Outgoing outgoing{hop, hop_headers(request.headers, hop),
                          hop.with_body ? &request.body : nullptr, request.unread_body_status};
        auto response = exchange(outgoing, proxies);
        if (!response)
            return std::unexpected(described(url::redacted(hop.url), std::move(response.error())));
        if (response->body_error)
            response->body_error =
                described(url::redacted(hop.url), std::move(*response->body_error));
        auto next =
            next_hop(first.url, hop, requests_made, response->status, response->header("Location"));
        if (!next) {
            return std::unexpected(
                described(next.error().shown_url, std::move(next.error().cause)));
        }
        if (!*next)
            return response;
        hop = std::move(**next);
    }
}

Result<Response> send(const Request& request) {
    return send(request, process_proxy_rules());
}

void global_init() {
    init_library();
}

}  // namespace platform::net::http
