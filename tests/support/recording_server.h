// A scripted HTTP/1.1 server on 127.0.0.1, plain or over TLS, that records every request byte
// for byte.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct RecordedRequest {
    std::string method;
    std::string target;   // as sent: origin-form, or absolute-form when it came through a proxy
    std::string version;  // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;      // exact bytes (Content-Length or chunked, decoded)
    std::string raw_head;  // request line and headers, exactly as received
    int connection = 0;    // index of the connection it came on (0, 1, ...)

    /// The first header of that name (regardless of case).
    std::optional<std::string> header(const std::string& name) const;
};

struct ScriptedReply {
    int status = 200;
    std::string reason;  // empty: a standard reason phrase
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool gzip = false;                   // send the body gzip-encoded with Content-Encoding: gzip
    bool omit_content_length = false;    // end the body by closing the connection instead
    std::chrono::milliseconds delay{0};  // wait before answering
    /// Wait this long between the header block and the body (a slow body).
    std::chrono::milliseconds body_delay{0};
    bool drop_without_reply = false;  // close the connection without answering
    bool drop_mid_body = false;       // announce the full length, send half, then close
    std::vector<int> informational;   // interim 1xx replies (status line only) sent first
    /// Reset the connection without answering (SO_LINGER 0: an RST instead of a FIN).
    bool reset_without_reply = false;
    /// Answer as on a connection that stays open (no "Connection: close"), then close it (over
    /// TLS with a close_notify alert first): the client finds its kept connection closed while
    /// idle.
    bool close_when_idle = false;
    /// Sent verbatim instead of the reply the fields above describe (a cut or malformed reply).
    std::string raw;
    /// Sent after the reply again and again until the client goes away: a body without end.
    /// No Content-Length is added; script one in `headers` to announce a length.
    std::string repeat_without_end;
    /// After the reply the connection stays open, silent and unread, until the client closes it.
    bool hold_open = false;
};

/// A gzip stream without end: `head` once, then `block` again and again, each block inflating to
/// 1 MiB of `byte` from about 1 KiB. For `body` and `repeat_without_end` of a reply that declares
/// "Content-Encoding: gzip" itself.
struct EndlessGzip {
    std::string head;
    std::string block;
};
EndlessGzip endless_gzip(char byte);

class RecordingServer {
  public:
    /// Binds 127.0.0.1 on a free port and starts serving.
    RecordingServer();
    /// Stops serving and closes every connection.
    ~RecordingServer();
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    /// Stops serving: ends every connection and returns once no handler runs any more, so that
    /// what the handler uses may go. What was recorded stays readable. Later calls do nothing.
    void stop();

    int port() const;
    /// "http://127.0.0.1:PORT" followed by `path`; "https://..." once the server speaks TLS.
    std::string url(const std::string& path = "") const;

    /// Speaks TLS with this certificate and key (PEM files) on every connection accepted from
    /// now on. It offers no ALPN, so a client speaks HTTP/1.1, as to a front end without HTTP/2.
    void use_tls(const std::filesystem::path& cert, const std::filesystem::path& key);
    /// Closes a connection that lay idle this long before a request, as a front end's keep-alive
    /// timeout does: over TLS with a close_notify alert first, then a FIN.
    void close_idle_after(std::chrono::milliseconds idle);

    /// Queues a reply; replies are used in order. With an empty queue and no handler the
    /// server answers 599 with the body "no reply scripted".
    void add_reply(ScriptedReply reply);
    /// Decides every reply (takes precedence over the queue).
    void set_handler(std::function<ScriptedReply(const RecordedRequest&)> handler);

    std::vector<RecordedRequest> requests() const;
    /// Waits until `count` requests were recorded; false on timeout.
    bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;
    int connections_accepted() const;
    /// Indexes (RecordedRequest::connection) of the connections accepted and not yet ended.
    std::set<int> open_connections() const;
    /// Waits until the connection of that index (RecordedRequest::connection) has ended, closed
    /// by either side; false on timeout.
    bool wait_for_connection_end(int connection, std::chrono::milliseconds timeout) const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace testsupport
