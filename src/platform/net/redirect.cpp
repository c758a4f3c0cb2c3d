// Redirects as Go's net/http client follows them, which the agent's peers and scripts expect;
// with one rule of the agent's own: every request carries a password or a token, so none is
// followed from https to http.
#include "platform/net/redirect.h"

#include <utility>

#include "platform/net/url_masking.h"
#include "platform/text/text.h"

namespace platform::net::http {
namespace {

// Whether `sub` is `parent` or one of its subdomains; IP literals match only themselves.
bool is_domain_or_subdomain(std::string_view sub, std::string_view parent) {
    if (sub == parent)
        return true;
    if (sub.find_first_of(":%") != std::string_view::npos)
        return false;
    if (!sub.ends_with(parent) || sub.size() == parent.size())
        return false;
    return sub[sub.size() - parent.size() - 1] == '.';
}

// Credentials go on only to the first host and its subdomains (compared by name, without
// port), or to the very same host and port.
bool keeps_credentials(const url::Url& first_url, const url::Url& next) {
    return next.host == first_url.host ||
           is_domain_or_subdomain(text::to_lower(url::hostname(next)),
                                  text::to_lower(url::hostname(first_url)));
}

// RFC 7231, section 5.5.2: no Referer from an https page to an http one; never user info or a
// fragment.
std::string referer_for(const url::Url& last, const url::Url& next) {
    if (last.scheme == "https" && next.scheme == "http")
        return "";
    url::Url referer = last;
    referer.user.reset();
    referer.fragment.clear();
    referer.raw_fragment.clear();
    return url::to_string(referer);
}

// The method of the request after a reply with `status`, or nothing when it does not redirect.
std::optional<std::string> redirect_method(int status, const std::string& method) {
    switch (status) {
        case 301:
        case 302:
        case 303:
            return "GET";
        case 307:
        case 308:
            return method;
        default:
            return std::nullopt;
    }
}

}  // namespace

Hop first_hop(const Request& request) {
    Hop hop;
    hop.method = request.method;
    hop.url = request.url;
    url::remove_empty_port(hop.url);
    return hop;
}

std::expected<std::optional<Hop>, RedirectFailure> next_hop(
    const url::Url& first_url, const Hop& hop, int requests_made, int status,
    const std::optional<std::string>& location) {
    std::optional<std::string> method = redirect_method(status, hop.method);
    // A redirect without a target is an answer like any other.
    if (!method || !location || location->empty())
        return std::nullopt;
    auto reference = url::parse(*location);
    if (!reference) {
        return std::unexpected(
            RedirectFailure{url::redacted(hop.url),
                            wrap_error("failed to parse Location header " +
                                           text::quote(url::redact_password(*location)) + ": ",
                                       reference.error())});
    }
    Hop next;
    next.method = std::move(*method);
    next.url = url::resolve(hop.url, *reference);
    // Once dropped, the body stays dropped.
    next.with_body = hop.with_body && status != 301 && status != 302 && status != 303;
    next.with_authorization = hop.with_authorization && keeps_credentials(first_url, next.url);
    next.referer = referer_for(hop.url, next.url);
    if (hop.url.scheme == "https" && next.url.scheme == "http") {
        return std::unexpected(RedirectFailure{url::redact_password(*location),
                                               make_error("redirect from https to http refused")});
    }
    if (requests_made >= kMaxRequests) {
        // Go names the Location as received here, not the resolved URL.
        return std::unexpected(RedirectFailure{url::redact_password(*location),
                                               make_error("stopped after 10 redirects")});
    }
    return next;
}

std::vector<RequestHeader> hop_headers(const std::vector<RequestHeader>& headers, const Hop& hop) {
    std::vector<RequestHeader> copies;
    copies.reserve(headers.size() + 1);  // room for a Referer
    bool referer_placed = hop.referer.empty();
    for (const RequestHeader& header : headers) {
        if (!hop.with_authorization && text::equal_fold(header.name, "Authorization"))
            continue;
        if (!hop.with_body && text::equal_fold(header.name, "Content-Type"))
            continue;
        if (!referer_placed && text::equal_fold(header.name, "Referer")) {
            copies.push_back({"Referer", system::Secret(hop.referer)});
            referer_placed = true;
            continue;
        }
        copies.push_back({header.name, system::Secret(header.value.view())});
    }
    if (!referer_placed)
        copies.push_back({"Referer", system::Secret(hop.referer)});
    return copies;
}

}  // namespace platform::net::http
