// The transfer of one request: curl's callbacks and what they collect, the guard that writes a
// request at most once, and the loop that runs curl beside the agent's own clocks (an unread
// body's window, the TLS handshake's limit).
#include "platform/net/transfer.h"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "platform/net/curl_handles.h"
#include "platform/net/reply_headers.h"
#include "platform/net/url.h"
#include "platform/net/url_masking.h"
#include "platform/text/text.h"

namespace platform::net::http {
namespace {

constexpr std::chrono::seconds kTlsHandshakeLimit{10};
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
    // writing the request now (rather than setting up a connection, a proxy tunnel say). Counted
    // by on_debug, which curl calls only while CURLOPT_VERBOSE is on: without it the count stays
    // 0, and a request sent twice would pass the guard unseen.
    size_t bytes_written = 0;
    bool writing_request = false;
    // curl wanted to send the request again after its connection died, and was stopped.
    bool resend_refused = false;
    // The connection the request is about to go out on was made for it, not kept from before.
    bool new_connection = false;
    // The kept connection chosen for the request was found closed, or with bytes waiting,
    // before anything was written to it: the request was stopped, to go out on a new one.
    bool stale_connection = false;
    // Since when a new connection's TLS handshake has been under way, from the first TLS byte
    // written to it until the request is about to go out.
    std::optional<std::chrono::steady_clock::time_point> handshake_since;
    bool handshake_timed_out = false;
    ConnectionSockets* sockets = nullptr;  // the session's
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
// curl reports the TLS records it writes the same way (CURLINFO_SSL_DATA_OUT): the first one on
// a new connection, before the request, starts its TLS handshake.
// curl calls a debug callback only in verbose mode (CURLOPT_VERBOSE, set beside it in
// send_at_most_once): the at-most-once guard and the handshake's clock both depend on that
// option, which looks like a mere logging switch.
int on_debug(CURL*, curl_infotype type, char*, size_t size, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->writing_request && (type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_OUT))
        transfer->bytes_written += size;
    if (!transfer->writing_request && type == CURLINFO_SSL_DATA_OUT && !transfer->handshake_since)
        transfer->handshake_since = std::chrono::steady_clock::now();
    return 0;
}

// A new connection is being made: what is written on it before on_before_request is the set-up
// of the connection.
int on_new_socket(void* user, curl_socket_t socket, curlsocktype) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->writing_request = false;
    transfer->new_connection = true;
    transfer->handshake_since.reset();
    transfer->sockets->opened(socket);
    return CURL_SOCKOPT_OK;
}

// Whether nothing at all waits on a kept HTTP/1 connection: no byte, no end of stream, no
// reset. Between two exchanges the peer has nothing to say; whatever came is its goodbye (over
// TLS a close_notify alert, which curl 7.x does not take for a close), or a reply to no request.
bool quiet(curl_socket_t socket) {
    pollfd ready{socket, POLLIN | POLLPRI | POLLRDHUP, 0};
    return ::poll(&ready, 1, 0) == 0;
}

// Whether the kept connection with these ends may carry the request. An HTTP/2 connection is
// left to curl: its peer may send frames at any time (PING, SETTINGS, WINDOW_UPDATE), and curl
// reads them, a GOAWAY included, when it picks the connection.
bool fit_for_request(const Transfer& transfer, const char* remote_ip, int remote_port,
                     const char* local_ip, int local_port) {
    const ConnectionSockets::Entry* kept =
        transfer.sockets->find(remote_ip, remote_port, local_ip, local_port);
    return kept == nullptr || kept->multiplexed || quiet(kept->socket);
}

// curl calls this once a connection, fresh or kept, is ready and before the request goes out on
// it. When a kept connection dies before the first byte of a reply, curl starts over on a new
// connection by itself and sends the whole request a second time, body and all. The server may
// have acted on the first copy already (an upload read whole and stored before the connection
// was lost), so a request of which any byte was written is stopped here instead; it fails as
// on a connection closed without a reply. A kept connection found dead before anything was
// written to it is still replaced, as then nothing of the request went out: curl replaces one
// it sees closed, and one that is not quiet is stopped here, closed by curl, and the request
// made again on a new connection (perform).
int on_before_request(void* user, char* remote_ip, char* local_ip, int remote_port,
                      int local_port) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->bytes_written != 0) {
        transfer->resend_refused = true;
        transfer->lost_attempt_cause = transfer->error_text;
        return CURL_PREREQFUNC_ABORT;
    }
    if (!transfer->new_connection &&
        !fit_for_request(*transfer, remote_ip, remote_port, local_ip, local_port)) {
        transfer->stale_connection = true;
        return CURL_PREREQFUNC_ABORT;
    }
    transfer->writing_request = true;
    transfer->handshake_since.reset();
    return CURL_PREREQFUNC_OK;
}

// Sets up on_debug, on_new_socket and on_before_request: a request is written to a connection
// at most once.
void send_at_most_once(Options& options, Transfer& transfer) {
    options.set(CURLOPT_SOCKOPTFUNCTION, &on_new_socket)
        .set(CURLOPT_SOCKOPTDATA, &transfer)
        .set(CURLOPT_DEBUGFUNCTION, &on_debug)
        .set(CURLOPT_DEBUGDATA, &transfer)
        // curl reports written bytes to the debug callback only in verbose mode: without this
        // option on_debug never runs, nothing is counted and the guard lets a resend through.
        // The callback takes all of verbose mode's output, so nothing is printed.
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

// How long the transfer may wait before a clock of its own runs out; -1 for one that ran out.
int time_left(const std::optional<std::chrono::steady_clock::time_point>& deadline, int wait_ms) {
    if (!deadline)
        return wait_ms;
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return -1;
    return std::min(wait_ms, static_cast<int>(left.count()));
}

// Whether the reply on this connection showed HTTP/2, for the next request that reuses it.
void note_protocol(CURL* easy, ConnectionSockets& sockets) {
    char* remote_ip = nullptr;
    char* local_ip = nullptr;
    long remote_port = 0;
    long local_port = 0;
    long version = 0;
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &remote_ip) != CURLE_OK ||
        curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &remote_port) != CURLE_OK ||
        curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &local_ip) != CURLE_OK ||
        curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &local_port) != CURLE_OK ||
        curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK)
        return;
    if (auto* kept = sockets.find(remote_ip, remote_port, local_ip, local_port))
        kept->multiplexed = version == CURL_HTTP_VERSION_2_0;
}

// curl_easy_perform, with clocks beside it: a body being drained that has not come whole
// within its window is given up (Transfer::body_skipped), its connection with it; a TLS
// handshake that has not ended within its limit is given up too (Transfer::handshake_timed_out).
// The result is curl's word on the transfer; a failure of the multi handle itself is the error.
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
        int wait_ms = time_left(transfer.discard_until, kPollMilliseconds);
        if (wait_ms < 0) {
            transfer.body_skipped = true;
            return CURLE_OK;
        }
        if (transfer.handshake_since) {
            wait_ms = time_left(*transfer.handshake_since + kTlsHandshakeLimit, wait_ms);
            if (wait_ms < 0) {
                transfer.handshake_timed_out = true;
                return CURLE_OK;
            }
        }
        if (CURLMcode code = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr); code != CURLM_OK)
            return std::unexpected(multi_error("curl_multi_poll", code));
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
            note_protocol(easy, *transfer.sockets);
            return message->data.result;
        }
    }
    return fail("curl_multi_info_read: the transfer ended without a result");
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

}  // namespace

Result<Response> perform(const Outgoing& outgoing, const std::string& proxy) {
    auto session = process_session();
    if (!session)
        return std::unexpected(session.error());
    // What the handle points at during the transfer comes first, so that it is destroyed last:
    // after the handle is taken off the multi handle and reset.
    char error_text[CURL_ERROR_SIZE] = {};
    Transfer transfer;
    auto start_afresh = [&] {
        transfer = Transfer{};
        transfer.unread_body_status = outgoing.unread_body_status;
        transfer.error_text = error_text;
        transfer.sockets = &(*session)->sockets;
        error_text[0] = '\0';
    };
    start_afresh();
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
    if (ran && transfer.stale_connection) {
        // Nothing of the request was written, and curl has closed the connection, as it does
        // when an HTTP/1 transfer stops early: the request goes out on a new connection, which
        // is no second sending.
        start_afresh();
        options.set(CURLOPT_FRESH_CONNECT, 1L);
        if (auto set = options.status(); !set)
            return std::unexpected(set.error());
        ran = run_transfer((*session)->multi.get(), h, transfer);
    }
    if (!ran)
        return std::unexpected(ran.error());
    CURLcode code = *ran;
    if (transfer.handshake_timed_out)
        return fail("net/http: TLS handshake timeout");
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

}  // namespace platform::net::http
