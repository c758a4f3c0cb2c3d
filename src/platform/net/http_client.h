// The one HTTP client through which every request of the agent goes (libcurl underneath).
#pragma once

#include "platform/error.h"
#include "platform/net/http_message.h"

namespace platform::net::http {

struct ProxyRules;

/// Sends the request through the process-wide connection pool and follows redirects (at most 10
/// requests in all), never one from https to http; a 301, 302 or 303 goes on as a GET without
/// body, a 307 or 308 repeats the method and body. A failed exchange gives the error
/// `Post "URL": cause`, the method with only its first letter in upper case and any password, in
/// the URL or in the cause, shown as ***. A reply whose header block never ended is a failed
/// exchange. Proxies are chosen by `proxies`.
///
/// Every request of the process is sent from one thread, the one that sent the first: the pool's
/// handles are not safe to share, and a request from another thread ends the process at once, as
/// the programming error it is.
Result<Response> send(const Request& request, const ProxyRules& proxies);

/// The same with the proxies of this process (process_proxy_rules).
Result<Response> send(const Request& request);

/// Readies the HTTP library for the process; called once by the entry, before any other thread
/// exists. Without it the first request does it, which is safe only while one thread runs. When
/// the library cannot be readied, every request fails with that cause.
void global_init();

}  // namespace platform::net::http
