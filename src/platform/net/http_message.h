// The request and the reply of the HTTP client as plain values: what a caller builds and what
// it reads, apart from how they travel.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/net/reply_headers.h"
#include "platform/net/url.h"
#include "platform/system/buffer.h"
#include "platform/system/secret.h"

namespace platform::net::http {

/// A reply keeps at most this many body bytes, counted after gzip decoding: a hostile or broken
/// server cannot make the agent hold more.
inline constexpr size_t kMaxReplyBody = size_t{1024} * 1024;

/// A header of a request. Its value may carry a token, so it is held, like every copy the client
/// makes of it on the way to the wire, in memory that is wiped when dropped.
struct RequestHeader {
    std::string name;
    system::Secret value;
};

/// A request ready to send. Build it with new_request, which has parsed the URL text.
struct Request {
    /// "POST" or "PUT": the agent sends nothing else.
    std::string method;
    url::Url url;
    /// Headers set by the caller. The client adds Host, User-Agent, Accept-Encoding and
    /// Content-Length itself (and Referer on a redirect) and sends no others (no Accept, no
    /// Expect, no default Content-Type).
    std::vector<RequestHeader> headers;
    /// Sent with its Content-Length, straight from this buffer (never copied into another), so
    /// that large uploads cost their size once.
    system::Buffer body;
    /// When the final reply has this status, its body is not handed over and the exchange ends
    /// without waiting for it. A body that declares at most 64 KiB and comes whole within 100 ms
    /// of the header block is read and dropped, so that its connection is kept for the next
    /// request; any other is given up at once (at the deadline, for a short one that is slow),
    /// and with it an HTTP/1 connection, which is closed, not reused (an HTTP/2 stream is reset
    /// and its connection kept). However the body ends, the exchange succeeds. 0 reads every
    /// body.
    int unread_body_status = 0;
};

/// Builds a request for `method` ("POST" or "PUT"). Fails when the URL text cannot be parsed as
/// a URL: a "%" not followed by two hexadecimal digits, a control character, a bad port and the
/// like. An empty URL, or one without scheme or host, builds and fails later, at send.
Result<Request> new_request(std::string method, std::string_view address, system::Buffer body);

/// The same, with a copy of a small body.
Result<Request> new_request(std::string method, std::string_view address, std::string_view body);

/// Sets a header, replacing any of the same name (names compare regardless of case). The name
/// is kept in canonical form: "content-type" becomes "Content-Type".
void set_header(Request& request, std::string_view name, std::string_view value);

/// Sets "Authorization" to "Bearer " followed by the token: the one place where a token becomes
/// a header value, built straight into wiped memory.
void set_bearer_token(Request& request, const system::Secret& token);

struct Response {
    int status = 0;
    std::vector<Header> headers;
    /// The body, already unpacked when the server sent it gzip-encoded; at most kMaxReplyBody
    /// bytes.
    std::string body;
    /// Set when the transfer broke off after the header block, or when the body went past
    /// kMaxReplyBody; `body` then holds what arrived, up to the limit. Its text reads
    /// `Post "URL": cause` like the errors of send.
    std::optional<Error> body_error;
    /// The body went past kMaxReplyBody and was cut off there; body_error then reads
    /// `Post "URL": reply body exceeds 1 MiB`.
    bool body_too_long = false;

    /// The first header of that name (regardless of case), if any.
    std::optional<std::string> header(std::string_view name) const;
};

/// The first header of that name (regardless of case), or null.
const Header* find_header(const std::vector<Header>& headers, std::string_view name);
const RequestHeader* find_header(const std::vector<RequestHeader>& headers, std::string_view name);

/// Whether the reply's body was read: fails when `decoded`, the reading of the body, failed or
/// the body went past kMaxReplyBody. A body cut off in transit reads as broken JSON; the
/// transfer's error says more, so it is the one given whenever there is one, else the reading's.
template <typename T>
Status read_reply(const Response& response, const Result<T>& decoded) {
    if (decoded && !response.body_too_long)
        return {};
    if (response.body_error)
        return std::unexpected(*response.body_error);
    return std::unexpected(decoded.error());
}

}  // namespace platform::net::http
