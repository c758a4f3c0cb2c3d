// The agent's HTTP client: libcurl moves the bytes of each request; the hops of a call follow
// the redirect rules, and proxy choice and error texts follow Go's net/http client, whose
// behaviour the agent's peers and scripts expect.
#include "platform/net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "platform/net/proxy.h"
#include "platform/net/redirect.h"
#include "platform/net/root_certificates.h"
#include "platform/net/url.h"
#include "platform/net/url_masking.h"
#include "platform/text/text.h"

namespace platform::net::http {
namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
// The header lines may carry a token: each is wiped before curl frees it.
struct SlistDeleter {
    void operator()(curl_slist* list) const {
        for (curl_slist* line = list; line != nullptr; line = line->next)
            system::wipe(line->data, std::strlen(line->data));
        curl_slist_free_all(list);
    }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kKeepAliveSeconds = 30;
constexpr long kIdleConnectionSeconds = 90;
constexpr long kMaxConnections = 100;
constexpr long kStallSeconds = 300;
// Bodies above this size are sent with curl's largest upload buffer (2 MiB) instead of its
// default 64 KiB.
constexpr std::size_t kLargeBody = std::size_t{1} << 20;
constexpr long kLargeUploadBuffer = 2L << 20;
// An unread body this short that comes right behind its header block is read and dropped, so
// that its connection stays open for the next request; anything longer or slower costs the
// connection instead.
constexpr unsigned long long kMaxDiscardedBody = 64ULL * 1024;
constexpr std::chrono::milliseconds kDiscardWindow{100};
// libcurl 8.6 and later report a header line past libcurl's fixed 100 KiB with this code
// (CURLE_TOO_LARGE), earlier versions with CURLE_OUT_OF_MEMORY. It is a number here because a
// binary built against an older curl.h meets a newer libcurl at run time.
constexpr int kCurlTooLarge = 100;
// How long a transfer waits on its sockets before it looks at the clock again, when curl names
// no earlier time of its own.
constexpr int kPollMilliseconds = 1000;

// The process's one set of curl handles, used by one request at a time (every request of the
// agent runs on one thread). The multi handle keeps the pool of connections and the DNS answers
// between requests; the easy handle, reset between them, keeps the TLS sessions. So consecutive
// requests to one host ride one kept-alive connection.
struct Session {
    MultiHandle multi;
    EasyHandle easy;
    CURLMcode pool_limit_set = CURLM_OK;  // the multi handle's answer to the pool's size
};

// The curl option's name as curl's documentation spells it.
std::string option_name(CURLoption option) {
    const curl_easyoption* known = curl_easy_option_by_id(option);
    return known != nullptr ? std::string("CURLOPT_") + known->name
                            : "curl option " + std::to_string(static_cast<int>(option));
}

Error multi_error(std::string_view call, CURLMcode code) {
    return make_error(std::string(call) + ": " + curl_multi_strerror(code));
}

Session make_session() {
    Session session{MultiHandle(curl_multi_init()), EasyHandle(curl_easy_init())};
    if (session.multi) {
        session.pool_limit_set =
            curl_multi_setopt(session.multi.get(), CURLMOPT_MAXCONNECTS, kMaxConnections);
    }
    return session;
}

// Made at the first request and kept for the life of the process.
Result<Session*> process_session() {
    static Session session = make_session();
    if (!session.multi)
        return fail("curl_multi_init failed");
    if (!session.easy)
        return fail("curl_easy_init failed");
    if (session.pool_limit_set != CURLM_OK) {
        return std::unexpected(
            multi_error("curl_multi_setopt(CURLMOPT_MAXCONNECTS)", session.pool_limit_set));
    }
    return &session;
}

// The options of one transfer, set one after another: the first that curl refuses (an option
// the linked libcurl lacks, a value it does not take) is kept, and later ones are not set.
class Options {
  public:
    explicit Options(CURL* handle) : handle_(handle) {}

    template <typename Value>
    Options& set(CURLoption option, Value value) {
        if (code_ == CURLE_OK) {
            code_ = curl_easy_setopt(handle_, option, value);
            if (code_ != CURLE_OK)
                refused_ = option;
        }
        return *this;
    }

    Status status() const {
        if (code_ == CURLE_OK)
            return {};
        return fail(option_name(refused_) + ": " + curl_easy_strerror(code_));
    }

  private:
    CURL* handle_;
    CURLcode code_ = CURLE_OK;
    CURLoption refused_{};
};

// The reused easy handle between two requests: everything set for the request ends with it,
// so that the handle points at nothing of a request that has returned.
class PreparedHandle {
  public:
    explicit PreparedHandle(CURL* handle) : handle_(handle) {}
    ~PreparedHandle() { curl_easy_reset(handle_); }
    PreparedHandle(const PreparedHandle&) = delete;
    PreparedHandle& operator=(const PreparedHandle&) = delete;
    CURL* get() const { return handle_; }

  private:
    CURL* handle_;
};

bool valid_header_value(std::string_view value) {
    for (char ch : value) {
        unsigned char c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    }
    return true;
}

template <typename HeaderType>
const HeaderType* find_header(const std::vector<HeaderType>& headers, std::string_view name) {
    for (const HeaderType& header : headers) {
        if (text::equal_fold(header.name, name))
            return &header;
    }
    return nullptr;
}

// Every header goes in through here, so a list never holds one name twice.
void set_header_in(std::vector<RequestHeader>& headers, std::string_view name,
                   system::Secret value) {
    RequestHeader header{canonical_name(name), std::move(value)};
    for (RequestHeader& existing : headers) {
        if (text::equal_fold(existing.name, header.name)) {
            existing = std::move(header);
            return;
        }
    }
    headers.push_back(std::move(header));
}

// The url.Error "Op" of Go: "POST" reads "Post".
std::string error_op(std::string_view method) {
    std::string op = text::to_lower(method);
    if (!op.empty())
        op[0] = method[0];
    return op;
}

// One request of a call as it goes on the wire.
struct Outgoing {
    Hop hop;
    std::vector<RequestHeader> headers;
    const system::Buffer* body = nullptr;  // the caller's body, never copied; null for none
    int unread_body_status = 0;
};

// What the callbacks of one transfer collect.
struct Transfer {
    Response response;
    int unread_body_status = 0;  // the request's wish: at this final status, stop at the body
    // The header lines so far. Counted where they arrive, so that the limit (below libcurl 8's
    // own, 300 KiB, whose error and text differ by libcurl version) gives the agent's own text.
    ReplyHeaders reply;
    bool body_skipped = false;     // stopped at the body as asked: no failure
    bool header_too_long = false;  // stopped at kMaxReplyHeader
    // Set while an unread body is taken off the connection and dropped: the time by which it
    // must have come whole.
    std::optional<std::chrono::steady_clock::time_point> discard_until;
    // Bytes of the request written to a connection so far, by any attempt, and whether curl is
    // writing the request now (rather than setting up a connection, a proxy tunnel say).
    size_t bytes_written = 0;
    bool writing_request = false;
    // curl wanted to send the request again after its connection died, and was stopped.
    bool resend_refused = false;
    // curl's error text as it stood then: the cause of the lost attempt, if curl named one.
    std::string lost_attempt_cause;
    const char* error_text = nullptr;  // the transfer's error buffer
};

// A Content-Length of plain digits, or nothing.
std::optional<unsigned long long> content_length(const std::vector<Header>& headers) {
    const Header* header = find_header(headers, "Content-Length");
    if (header == nullptr)
        return std::nullopt;
    return text::parse_decimal(header->value);
}

// Whether the unread body announced by this header block may be read and dropped to keep the
// connection: only a declared short length, and no chunked coding that would override it.
bool body_is_worth_draining(const std::vector<Header>& headers) {
    if (find_header(headers, "Transfer-Encoding") != nullptr)
        return false;
    auto length = content_length(headers);
    return length && *length <= kMaxDiscardedBody;
}

// Returning less than it was given makes curl abort the transfer and close its connection.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->discard_until)
        return size * count;
    std::string& body = transfer->response.body;
    size_t length = size * count;
    size_t room = kMaxReplyBody - body.size();
    if (length > room) {
        body.append(data, room);
        transfer->response.body_too_long = true;
        return 0;
    }
    body.append(data, length);
    return length;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t length = size * count;
    switch (take_header_line(transfer->reply, std::string_view(data, length))) {
        case HeaderLine::too_long:
            transfer->header_too_long = true;
            return 0;
        case HeaderLine::taken:
            return length;
        case HeaderLine::final_block:
            break;
    }
    if (transfer->unread_body_status != 0 &&
        transfer->reply.status == transfer->unread_body_status) {
        if (body_is_worth_draining(transfer->reply.headers)) {
            transfer->discard_until = std::chrono::steady_clock::now() + kDiscardWindow;
            return length;
        }
        // Aborting here, before the first body byte, also keeps curl from reusing a connection
        // with an unread body on it.
        transfer->body_skipped = true;
        return 0;
    }
    return length;
}

// Counts the request's bytes as curl writes them to the connection. The header lines carry the
// token: they are counted here, never looked at. curl reports the CONNECT request that opens a
// proxy tunnel the same way; it is not the request and is left out (see on_new_socket).
int on_debug(CURL*, curl_infotype type, char*, size_t size, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->writing_request && (type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_OUT))
        transfer->bytes_written += size;
    return 0;
}

// A new connection is being made: what is written on it before on_before_request is the set-up
// of the connection.
int on_new_socket(void* user, curl_socket_t, curlsocktype) {
    static_cast<Transfer*>(user)->writing_request = false;
    return CURL_SOCKOPT_OK;
}

// curl calls this once a connection, fresh or kept, is ready and before the request goes out on
// it. When a kept connection dies before the first byte of a reply, curl starts over on a new
// connection by itself and sends the whole request a second time, body and all. The server may
// have acted on the first copy already (an upload read whole and stored before the connection
// was lost), so a request of which any byte was written is stopped here instead; it fails as
// on a connection closed without a reply. A kept connection found dead before anything was
// written to it is still replaced, as then nothing of the request went out.
int on_before_request(void* user, char*, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->bytes_written == 0) {
        transfer->writing_request = true;
        return CURL_PREREQFUNC_OK;
    }
    transfer->resend_refused = true;
    transfer->lost_attempt_cause = transfer->error_text;
    return CURL_PREREQFUNC_ABORT;
}

// Sets up on_debug, on_new_socket and on_before_request: a request is written to a connection
// at most once.
void send_at_most_once(Options& options, Transfer& transfer) {
    options.set(CURLOPT_SOCKOPTFUNCTION, &on_new_socket)
        .set(CURLOPT_SOCKOPTDATA, &transfer)
        .set(CURLOPT_DEBUGFUNCTION, &on_debug)
        .set(CURLOPT_DEBUGDATA, &transfer)
        // curl reports written bytes to the debug callback only in verbose mode; the callback
        // takes all of that output, so nothing is printed.
        .set(CURLOPT_VERBOSE, 1L)
        .set(CURLOPT_PREREQFUNCTION, &on_before_request)
        .set(CURLOPT_PREREQDATA, &transfer);
}

// curl's own texts may quote the proxy or the target URL, user info and all.
std::string masked_cause(std::string cause, const std::string& proxy, const std::string& target) {
    for (const std::string* url_text : {&proxy, &target}) {
        if (url_text->empty())
            continue;
        cause = text::replace_all(std::move(cause), *url_text, url::redact_password(*url_text));
    }
    return url::redact_passwords_in(cause);
}

// Takes an easy handle off its multi handle on every way out. Taken off before its transfer is
// done, the transfer is given up: an HTTP/1 connection is closed with it, an HTTP/2 stream is
// reset and its connection stays.
class Attachment {
  public:
    Attachment(CURLM* multi, CURL* easy)
        : multi_(multi), easy_(easy), code_(curl_multi_add_handle(multi, easy)) {}
    ~Attachment() {
        if (code_ == CURLM_OK)
            curl_multi_remove_handle(multi_, easy_);
    }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    CURLMcode code() const { return code_; }

  private:
    CURLM* multi_;
    CURL* easy_;
    CURLMcode code_;
};

// curl_easy_perform, with a clock beside it: a body being drained that has not come whole
// within its window is given up (Transfer::body_skipped), its connection with it. The result
// is curl's word on the transfer; a failure of the multi handle itself is the error.
Result<CURLcode> run_transfer(CURLM* multi, CURL* easy, Transfer& transfer) {
    Attachment attachment(multi, easy);
    if (attachment.code() != CURLM_OK)
        return std::unexpected(multi_error("curl_multi_add_handle", attachment.code()));
    while (true) {
        int running = 0;
        if (CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK)
            return std::unexpected(multi_error("curl_multi_perform", code));
        if (running == 0)
            break;
        int wait_ms = kPollMilliseconds;
        if (transfer.discard_until) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                *transfer.discard_until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                transfer.body_skipped = true;
                return CURLE_OK;
            }
            wait_ms = std::min(wait_ms, static_cast<int>(left.count()));
        }
        if (CURLMcode code = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr); code != CURLM_OK)
            return std::unexpected(multi_error("curl_multi_poll", code));
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
            return message->data.result;
    }
    return fail("curl_multi_info_read: the transfer ended without a result");
}

// The settings every transfer shares: the limits, TLS checks, the chosen proxy.
void set_transfer_options(Options& options, const std::string& target, const std::string& proxy,
                          char* error_text) {
    options.set(CURLOPT_URL, target.c_str())
        .set(CURLOPT_NOSIGNAL, 1L)
        .set(CURLOPT_ERRORBUFFER, error_text)
        .set(CURLOPT_PROTOCOLS_STR, "http,https")
        .set(CURLOPT_FOLLOWLOCATION, 0L)
        // Go sends the path exactly as written, dot segments included.
        .set(CURLOPT_PATH_AS_IS, 1L)
        .set(CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds)
        // Covers TCP and the TLS handshake alike: curl has no separate handshake limit.
        .set(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds)
        .set(CURLOPT_TCP_KEEPALIVE, 1L)
        .set(CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds)
        .set(CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds)
        // No overall limit, but a transfer that moves nothing for five minutes is given up.
        .set(CURLOPT_LOW_SPEED_LIMIT, 1L)
        .set(CURLOPT_LOW_SPEED_TIME, kStallSeconds)
        .set(CURLOPT_SSL_VERIFYPEER, 1L)
        .set(CURLOPT_SSL_VERIFYHOST, 2L);
    // Go's roots (SSL_CERT_FILE and SSL_CERT_DIR included), for servers and proxies alike, in
    // place of wherever this libcurl was built to look; curl does not copy them.
    const RootCertificates& roots = process_root_certificates();
    curl_blob blob{const_cast<char*>(roots.pem.data()), roots.pem.size(), CURL_BLOB_NOCOPY};
    for (CURLoption place :
         {CURLOPT_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH})
        options.set(place, static_cast<const char*>(nullptr));
    if (roots.count != 0)
        options.set(CURLOPT_CAINFO_BLOB, &blob).set(CURLOPT_PROXY_CAINFO_BLOB, &blob);
    options
        .set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS))
        // An empty proxy and an empty no-proxy list keep curl from consulting the environment:
        // the choice was made by proxy_for.
        .set(CURLOPT_PROXY, proxy.c_str())
        .set(CURLOPT_NOPROXY, "")
        .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
        .set(CURLOPT_USERAGENT, "dravelAgent/" DRAVEL_VERSION)
        .set(CURLOPT_ACCEPT_ENCODING, "gzip");
}

// The header lines for curl: the hop's own, then empty ones that remove what curl would add.
HeaderList header_list(const std::vector<RequestHeader>& headers) {
    HeaderList list;
    auto append = [&list](std::initializer_list<std::string_view> parts) {
        // Built in wiped memory and ended by a NUL for curl, which keeps a copy of its own.
        system::Secret line;
        for (std::string_view part : parts)
            line.append(part);
        line.push_back('\0');
        if (curl_slist* head = curl_slist_append(list.get(), line.data())) {
            (void)list.release();
            list.reset(head);
        }
    };
    for (const RequestHeader& header : headers)
        append({header.name, ": ", text::trim_blanks(header.value.view())});
    append({"Accept:"});
    append({"Expect:"});
    if (find_header(headers, "Content-Type") == nullptr)
        append({"Content-Type:"});
    return list;
}

// Every body is sent with its length, an empty one too; a hop without one is the GET that a
// redirect made, which a reset handle sends by default.
void set_body(Options& options, const std::string& method, const system::Buffer* body) {
    if (body == nullptr)
        return;
    options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()))
        .set(CURLOPT_POSTFIELDS, body->data());
    // curl copies a body through its upload buffer on the way to the socket; a large one goes
    // in fewer, larger sends with the largest buffer curl takes.
    if (body->size() > kLargeBody)
        options.set(CURLOPT_UPLOAD_BUFFERSIZE, kLargeUploadBuffer);
    if (method != "POST")
        options.set(CURLOPT_CUSTOMREQUEST, method.c_str());
}

// The cause of a transfer that curl ended with `code`, with every password masked.
std::string failure_cause(const Transfer& transfer, CURLcode code, const char* error_text,
                          const std::string& proxy, const std::string& target) {
    if (transfer.response.body_too_long)
        return "reply body exceeds 1 MiB";
    if (transfer.header_too_long)
        return "reply headers exceed 100 KiB";
    // A single line past libcurl's limit never reaches on_header: libcurl refuses it first.
    if (!transfer.reply.complete &&
        (code == CURLE_OUT_OF_MEMORY || static_cast<int>(code) == kCurlTooLarge))
        return "reply header line too long (limit 100 KiB)";
    return masked_cause(error_text[0] != '\0' ? error_text : curl_easy_strerror(code), proxy,
                        target);
}

// The reply as the agent reads it: its status, and a gzip body's headers without the encoding
// and packed length, since the body is handed over unpacked.
Response finished_response(CURL* h, Transfer& transfer) {
    Response& response = transfer.response;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    response.headers = std::move(transfer.reply.headers);
    const Header* encoding = find_header(response.headers, "Content-Encoding");
    if (encoding != nullptr && text::equal_fold(encoding->value, "gzip")) {
        std::erase_if(response.headers, [](const Header& header) {
            return text::equal_fold(header.name, "Content-Encoding") ||
                   text::equal_fold(header.name, "Content-Length");
        });
    }
    return std::move(response);
}

Result<Response> perform(const Outgoing& outgoing, const std::string& proxy) {
    auto session = process_session();
    if (!session)
        return std::unexpected(session.error());
    // What the handle points at during the transfer comes first, so that it is destroyed last:
    // after the handle is taken off the multi handle and reset.
    char error_text[CURL_ERROR_SIZE] = {};
    Transfer transfer;
    transfer.unread_body_status = outgoing.unread_body_status;
    transfer.error_text = error_text;
    const std::string target = url::transfer_url(outgoing.hop.url);
    HeaderList list = header_list(outgoing.headers);
    PreparedHandle prepared((*session)->easy.get());
    CURL* h = prepared.get();

    Options options(h);
    set_transfer_options(options, target, proxy, error_text);
    options.set(CURLOPT_HTTPHEADER, list.get());
    set_body(options, outgoing.hop.method, outgoing.body);
    options.set(CURLOPT_HEADERFUNCTION, &on_header)
        .set(CURLOPT_HEADERDATA, &transfer)
        .set(CURLOPT_WRITEFUNCTION, &on_body)
        .set(CURLOPT_WRITEDATA, &transfer);
    send_at_most_once(options, transfer);
    if (auto set = options.status(); !set)
        return std::unexpected(set.error());

    auto ran = run_transfer((*session)->multi.get(), h, transfer);
    if (!ran)
        return std::unexpected(ran.error());
    CURLcode code = *ran;
    if (transfer.resend_refused) {
        // The lost attempt's cause: a reset names itself, a plain close names nothing.
        const char* cause = transfer.lost_attempt_cause.empty()
                                ? curl_easy_strerror(CURLE_GOT_NOTHING)
                                : transfer.lost_attempt_cause.c_str();
        return fail(masked_cause(cause, proxy, target));
    }
    // A body that was to be dropped unread cannot fail the exchange, however it ends.
    if (transfer.body_skipped || transfer.discard_until)
        code = CURLE_OK;
    // curl takes a connection closed inside the header block for a complete reply.
    if (code == CURLE_OK && !transfer.reply.complete)
        return fail("unexpected EOF before the end of the reply headers");
    if (code != CURLE_OK) {
        std::string cause = failure_cause(transfer, code, error_text, proxy, target);
        if (!transfer.reply.complete)
            return fail(std::move(cause));
        transfer.response.body_error = make_error(std::move(cause));
    }
    return finished_response(h, transfer);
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

std::optional<std::string> Response::header(std::string_view name) const {
    if (const Header* found = find_header(headers, name))
        return found->value;
    return std::nullopt;
}

Result<Request> new_request(std::string method, std::string_view address, std::string_view body) {
    return new_request(std::move(method), address, system::Buffer::copy_of(body));
}

Result<Request> new_request(std::string method, std::string_view address, system::Buffer body) {
    auto parsed = url::parse(address);
    if (!parsed)
        return std::unexpected(parsed.error());
    return Request{std::move(method), std::move(*parsed), {}, std::move(body)};
}

void set_header(Request& request, std::string_view name, std::string_view value) {
    set_header_in(request.headers, name, system::Secret(value));
}

void set_bearer_token(Request& request, const system::Secret& token) {
    system::Secret value("Bearer ");
    value.append(token.view());
    set_header_in(request.headers, "Authorization", std::move(value));
}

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
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

}  // namespace platform::net::http
