// The scripted HTTP/1.1 test server: raw sockets (OpenSSL over them in its TLS mode), one thread
// per connection, every request kept byte for byte.
#include "support/recording_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <list>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/system/fd.h"
#include "platform/text/text.h"

namespace testsupport {
namespace {

using platform::system::Fd;
using platform::text::equal_fold;
using platform::text::trim_blanks;

// Serves both interim and final status lines. A code outside this list, such as 418, gets the
// placeholder "Status", so the status line still has a reason phrase; a script that needs another
// phrase sets its own reason.
std::string reason_for(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// A zlib deflate stream, ended on every way out once it was set up.
struct DeflateStream {
    z_stream z{};
    // Set only after deflateInit2 succeeded, so that the destructor never calls deflateEnd on a
    // stream zlib did not initialise.
    bool ready = false;
    DeflateStream() = default;
    // Copying is ruled out because two copies would share one zlib state and both would try to end
    // it.
    DeflateStream(const DeflateStream&) = delete;
    DeflateStream& operator=(const DeflateStream&) = delete;
    ~DeflateStream() {
        if (ready)
            deflateEnd(&z);
    }
};

// Compresses the whole input in a single deflate call. That works because the output buffer is
// sized by deflateBound first, so any result other than Z_STREAM_END is treated as a failure.
std::string gzip(std::string_view data) {
    DeflateStream stream;
    // 15 window bits plus 16 asks zlib for the gzip wrapper.
    if (deflateInit2(&stream.z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    stream.ready = true;
    std::string out(deflateBound(&stream.z, data.size()), '\0');
    stream.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.z.avail_in = static_cast<uInt>(data.size());
    stream.z.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream.z, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("deflate failed");
    // The buffer was allocated for the worst case; total_out is what deflate really wrote, and
    // without this cut the body would end in zero bytes.
    out.resize(stream.z.total_out);
    return out;
}

struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslSession = std::unique_ptr<SSL, SslDeleter>;

// One accepted connection as the exchange sees it: the socket, and over TLS the session that
// wraps it.
struct Link {
    int fd = -1;
    SslSession ssl;

    // Like recv: the count of bytes read, 0 at the end of the stream, below 0 on an error.
    ssize_t receive(char* data, size_t size) const {
        if (!ssl)
            return ::recv(fd, data, size, 0);
        int got = SSL_read(ssl.get(), data, static_cast<int>(std::min<size_t>(size, INT_MAX)));
        return got > 0 ? got : -1;
    }

    bool send_all(std::string_view bytes) const {
        while (!bytes.empty()) {
            ssize_t sent = 0;
            if (ssl) {
                // The connection's thread blocks SIGPIPE, so a write to a peer that went away
                // fails here instead of ending the test process.
                int wrote = SSL_write(ssl.get(), bytes.data(),
                                      static_cast<int>(std::min<size_t>(bytes.size(), INT_MAX)));
                if (wrote <= 0)
                    return false;
                sent = wrote;
            } else {
                sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (sent < 0) {
                    if (errno == EINTR)
                        continue;
                    return false;
                }
            }
            bytes.remove_prefix(static_cast<size_t>(sent));
        }
        return true;
    }

    // Whether a request is on its way within `idle`; false when the connection lay idle that
    // long. Bytes the TLS session already holds count as on their way.
    bool wait_for_more(std::chrono::milliseconds idle) const {
        if (ssl && SSL_pending(ssl.get()) > 0)
            return true;
        pollfd readable{fd, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&readable, 1, static_cast<int>(idle.count()));
        } while (ready < 0 && errno == EINTR);
        return ready != 0;
    }

    // Ends the exchange as a server does that closes the connection on purpose: over TLS with a
    // close_notify alert (not waiting for the client's), then with a FIN as the socket closes.
    void close_notify() const {
        if (ssl)
            SSL_shutdown(ssl.get());
    }
};

bool send_all(Link& link, std::string_view bytes) {
    return link.send_all(bytes);
}

// Appends what the peer sent next; false at the end of the stream or on an error.
bool receive_more(Link& link, std::string& buffer) {
    char chunk[65536];
    while (true) {
        ssize_t got = link.receive(chunk, sizeof chunk);
        if (got > 0) {
            buffer.append(chunk, static_cast<size_t>(got));
            return true;
        }
        if (got < 0 && errno == EINTR && !link.ssl)
            continue;
        return false;
    }
}

// Takes `count` bytes off the front of the stream.
bool take(Link& link, std::string& buffer, size_t count, std::string& out) {
    while (buffer.size() < count) {
        if (!receive_more(link, buffer))
            return false;
    }
    out.append(buffer, 0, count);
    buffer.erase(0, count);
    return true;
}

// Takes one CRLF-terminated line off the front of the stream, without its CRLF.
bool take_line(Link& link, std::string& buffer, std::string& line) {
    size_t end;
    while ((end = buffer.find("\r\n")) == std::string::npos) {
        if (!receive_more(link, buffer))
            return false;
    }
    line = buffer.substr(0, end);
    buffer.erase(0, end + 2);
    return true;
}

bool take_chunked(Link& link, std::string& buffer, std::string& body) {
    while (true) {
        std::string line;
        if (!take_line(link, buffer, line))
            return false;
        size_t size = 0;
        size_t digits = 0;
        for (char c : line) {
            int value = std::isdigit(static_cast<unsigned char>(c))
                            ? c - '0'
                            : (std::isxdigit(static_cast<unsigned char>(c))
                                   ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                                   : -1);
            if (value < 0)
                break;
            size = size * 16 + static_cast<size_t>(value);
            ++digits;
        }
        if (digits == 0)
            return false;
        if (size == 0) {
            // Trailers, up to the empty line.
            do {
                if (!take_line(link, buffer, line))
                    return false;
            } while (!line.empty());
            return true;
        }
        std::string crlf;
        if (!take(link, buffer, size, body) || !take(link, buffer, 2, crlf) || crlf != "\r\n") {
            return false;
        }
    }
}

}  // namespace

EndlessGzip endless_gzip(char byte) {
    DeflateStream stream;
    // A raw deflate stream behind a hand-written gzip header, so that no trailer ever ends it.
    if (deflateInit2(&stream.z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    stream.ready = true;
    // One MiB of a single repeated byte compresses extremely well, so a client that inflates the
    // stream receives far more than was sent.
    std::string input(1 << 20, byte);
    // The 64 spare bytes leave room for the marker that a flush adds on top of the compressed
    // data.
    std::string block(deflateBound(&stream.z, input.size()) + 64, '\0');
    stream.z.next_in = reinterpret_cast<Bytef*>(input.data());
    stream.z.avail_in = static_cast<uInt>(input.size());
    stream.z.next_out = reinterpret_cast<Bytef*>(block.data());
    stream.z.avail_out = static_cast<uInt>(block.size());
    // A full flush ends the block on a byte boundary with nothing referring back past it, so
    // the same bytes are valid again after it, as often as they are sent.
    if (deflate(&stream.z, Z_FULL_FLUSH) != Z_OK || stream.z.avail_in != 0)
        throw std::runtime_error("deflate failed");
    block.resize(stream.z.total_out);
    // The explicit length 10 is required: the header contains zero bytes, and a string built from
    // the bare literal would stop at the first of them, after three bytes.
    return {std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10), std::move(block)};
}

// Returns a copy of the first match in the order received. Further headers of the same name are
// reachable only through the headers vector.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (equal_fold(key, name))
            return value;
    }
    return std::nullopt;
}

struct RecordingServer::State {
    struct Connection {
        Fd fd;  // closed by its own thread, under the mutex, so shutdown never hits a reused number
        std::thread thread;
    };

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopping = false;
    Fd listener;
    Fd wake;  // an eventfd that ends the accept loop
    int port = 0;
    std::thread acceptor;
    std::list<Connection> connections;
    int accepted = 0;
    std::set<int> ended;  // indexes of the connections whose thread is done
    std::vector<RecordedRequest> requests;
    std::deque<ScriptedReply> replies;
    std::function<ScriptedReply(const RecordedRequest&)> handler;
    std::shared_ptr<SSL_CTX> tls;  // set: every connection accepted from then on speaks TLS
    std::optional<std::chrono::milliseconds> idle_limit;

    void accept_loop() {
        while (true) {
            pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents != 0)
                return;
            Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client)
                continue;
            int fd = client.get();
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lock(mutex);
            if (stopping)
                return;
            Connection& connection = connections.emplace_back();
            connection.fd = std::move(client);
            int index = accepted++;
            connection.thread = std::thread([this, &connection, fd, index] {
                serve_connection(fd, index);
                {
                    std::lock_guard done(mutex);
                    connection.fd.reset();
                    ended.insert(index);
                }
                changed.notify_all();
            });
        }
    }

    // Picks the reply in order of precedence: the handler, then the front of the queue, then a 599
    // that makes an unscripted request visible in the test.
    ScriptedReply next_reply(const RecordedRequest& request) {
        std::function<ScriptedReply(const RecordedRequest&)> decide;
        {
            std::lock_guard lock(mutex);
            if (!handler && !replies.empty()) {
                ScriptedReply reply = std::move(replies.front());
                replies.pop_front();
                return reply;
            }
            // The handler is copied under the lock and called after its release, so it may call
            // the server's own methods, which lock the same mutex, and may run for long without
            // blocking other connections.
            decide = handler;
        }
        if (decide)
            return decide(request);
        ScriptedReply reply;
        reply.status = 599;
        reply.reason = "No Reply Scripted";
        reply.body = "no reply scripted";
        return reply;
    }

    // The connection's own thread: the TLS handshake when the server speaks TLS, then the
    // exchange.
    void serve_connection(int fd, int index) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        Link link{fd, nullptr};
        std::optional<std::chrono::milliseconds> idle;
        {
            std::lock_guard lock(mutex);
            idle = idle_limit;
            if (tls)
                link.ssl.reset(SSL_new(tls.get()));
        }
        if (link.ssl && (SSL_set_fd(link.ssl.get(), fd) != 1 || SSL_accept(link.ssl.get()) != 1))
            return;
        serve(link, index, idle);
    }

    // Reads one request; false when the peer is gone or sent something that is not HTTP.
    bool read_request(Link& link, std::string& buffer, RecordedRequest& request) {
        size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!receive_more(link, buffer))
                return false;
        }
        request.raw_head = buffer.substr(0, end + 4);
        buffer.erase(0, end + 4);

        std::string_view head = request.raw_head;
        size_t line_end = head.find("\r\n");
        std::string_view line = head.substr(0, line_end);
        size_t first = line.find(' ');
        size_t last = line.rfind(' ');
        if (first == std::string_view::npos || first == last)
            return false;
        request.method = std::string(line.substr(0, first));
        request.target = std::string(line.substr(first + 1, last - first - 1));
        request.version = std::string(line.substr(last + 1));
        head.remove_prefix(line_end + 2);
        while (!head.empty()) {
            line_end = head.find("\r\n");
            line = head.substr(0, line_end);
            head.remove_prefix(line_end + 2);
            if (line.empty())
                break;
            size_t colon = line.find(':');
            if (colon == std::string_view::npos)
                continue;
            request.headers.emplace_back(std::string(line.substr(0, colon)),
                                         std::string(trim_blanks(line.substr(colon + 1))));
        }

        auto encoding = request.header("Transfer-Encoding");
        auto length = request.header("Content-Length");
        bool has_body =
            (encoding && equal_fold(*encoding, "chunked")) || (length && *length != "0");
        if (has_body && request.header("Expect") &&
            equal_fold(*request.header("Expect"), "100-continue")) {
            if (!send_all(link, "HTTP/1.1 100 Continue\r\n\r\n"))
                return false;
        }
        if (encoding && equal_fold(*encoding, "chunked"))
            return take_chunked(link, buffer, request.body);
        if (length) {
            size_t size = 0;
            for (char c : *length) {
                if (c < '0' || c > '9')
                    return false;
                size = size * 10 + static_cast<size_t>(c - '0');
            }
            return take(link, buffer, size, request.body);
        }
        return true;
    }

    void serve(Link& link, int index, std::optional<std::chrono::milliseconds> idle) {
        std::string buffer;
        while (true) {
            RecordedRequest request;
            request.connection = index;
            if (idle && buffer.empty() && !link.wait_for_more(*idle)) {
                link.close_notify();
                return;
            }
            if (!read_request(link, buffer, request))
                return;
            {
                std::lock_guard lock(mutex);
                requests.push_back(request);
            }
            changed.notify_all();

            ScriptedReply reply = next_reply(request);
            if (reply.delay.count() > 0) {
                std::unique_lock lock(mutex);
                if (changed.wait_for(lock, reply.delay, [this] { return stopping; }))
                    return;
            }
            if (reply.drop_without_reply)
                return;
            if (reply.reset_without_reply) {
                // Closing with a zero linger time drops the connection with an RST at once.
                linger abort{.l_onoff = 1, .l_linger = 0};
                ::setsockopt(link.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                return;
            }

            auto connection = request.header("Connection");
            bool client_closes =
                connection ? equal_fold(*connection, "close") : request.version == "HTTP/1.0";
            if (request.version == "HTTP/1.0" && connection &&
                equal_fold(*connection, "keep-alive")) {
                client_closes = false;
            }
            bool close_after = client_closes || reply.omit_content_length || reply.drop_mid_body ||
                               !reply.raw.empty() || !reply.repeat_without_end.empty() ||
                               reply.hold_open;
            if (!reply.raw.empty()) {
                if (send_all(link, reply.raw))
                    finish(link, reply);
                return;
            }

            std::string out;
            for (int status : reply.informational) {
                out += "HTTP/1.1 " + std::to_string(status) + " " + reason_for(status) + "\r\n\r\n";
            }
            std::string body = reply.gzip ? gzip(reply.body) : reply.body;
            out += "HTTP/1.1 " + std::to_string(reply.status) + " " +
                   (reply.reason.empty() ? reason_for(reply.status) : reply.reason) + "\r\n";
            bool scripted_length = false;
            for (const auto& [name, value] : reply.headers) {
                out += name + ": " + value + "\r\n";
                scripted_length = scripted_length || equal_fold(name, "Content-Length");
            }
            if (reply.gzip)
                out += "Content-Encoding: gzip\r\n";
            if (!reply.omit_content_length && !scripted_length &&
                reply.repeat_without_end.empty()) {
                out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
            }
            if (close_after)
                out += "Connection: close\r\n";
            out += "\r\n";
            if (request.method != "HEAD") {
                std::string sent_body =
                    reply.drop_mid_body ? body.substr(0, body.size() / 2) : body;
                if (reply.body_delay.count() > 0) {
                    if (!send_all(link, out))
                        return;
                    out.clear();
                    std::unique_lock lock(mutex);
                    if (changed.wait_for(lock, reply.body_delay, [this] { return stopping; }))
                        return;
                }
                out += sent_body;
            }
            if (!send_all(link, out))
                return;
            if (close_after) {
                finish(link, reply);
                return;
            }
            if (reply.close_when_idle) {
                link.close_notify();
                return;
            }
        }
    }

    // What a reply does after its bytes are out: stream on without end, or wait for the client.
    void finish(Link& link, const ScriptedReply& reply) {
        if (!reply.repeat_without_end.empty()) {
            // Ends when the client closes, or when the destructor shuts the socket down.
            while (send_all(link, reply.repeat_without_end)) {
            }
            return;
        }
        if (reply.hold_open) {
            char ignored[4096];
            while (link.receive(ignored, sizeof ignored) > 0) {
            }
        }
    }
};

RecordingServer::RecordingServer() : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.listener)
        throw std::runtime_error(std::string("socket: ") + strerror(errno));
    int one = 1;
    ::setsockopt(s.listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, so tests can run in parallel. The getsockname
    // call below reads back which one it was.
    address.sin_port = 0;
    if (::bind(s.listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s.listener.get(), 128) != 0) {
        throw std::runtime_error(std::string("bind/listen: ") + strerror(errno));
    }
    socklen_t length = sizeof address;
    ::getsockname(s.listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    s.port = ntohs(address.sin_port);
    s.wake = Fd(::eventfd(0, EFD_CLOEXEC));
    if (!s.wake)
        throw std::runtime_error(std::string("eventfd: ") + strerror(errno));
    // Started last, because the loop uses the listener and the wake descriptor at once, and
    // because an exception thrown earlier must not leave a running thread behind.
    s.acceptor = std::thread([&s] { s.accept_loop(); });
}

RecordingServer::~RecordingServer() {
    stop();
}

void RecordingServer::stop() {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        if (s.stopping)
            return;
        s.stopping = true;
    }
    s.changed.notify_all();
    uint64_t one = 1;
    (void)!::write(s.wake.get(), &one, sizeof one);
    s.acceptor.join();
    {
        // Wakes every connection thread blocked in recv; each closes its own descriptor.
        std::lock_guard lock(s.mutex);
        for (auto& connection : s.connections) {
            if (connection.fd)
                ::shutdown(connection.fd.get(), SHUT_RDWR);
        }
    }
    for (auto& connection : s.connections)
        connection.thread.join();
}

int RecordingServer::port() const {
    // Read without the lock because the port is written only in the constructor, before any other
    // thread starts.
    return state_->port;
}

std::string RecordingServer::url(const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    return (state_->tls ? "https" : "http") + std::string("://127.0.0.1:") +
           std::to_string(state_->port) + path;
}

void RecordingServer::use_tls(const std::filesystem::path& cert, const std::filesystem::path& key) {
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!context || SSL_CTX_use_certificate_chain_file(context.get(), cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("TLS set-up failed for " + cert.string());
    }
    std::lock_guard lock(state_->mutex);
    state_->tls = std::move(context);
}

void RecordingServer::close_idle_after(std::chrono::milliseconds idle) {
    std::lock_guard lock(state_->mutex);
    state_->idle_limit = idle;
}

void RecordingServer::add_reply(ScriptedReply reply) {
    std::lock_guard lock(state_->mutex);
    // Nothing waits for a reply to be queued, so it must be added before the request that needs it
    // arrives; otherwise that request gets the 599.
    state_->replies.push_back(std::move(reply));
}

void RecordingServer::set_handler(std::function<ScriptedReply(const RecordedRequest&)> handler) {
    std::lock_guard lock(state_->mutex);
    // While a handler is set the queue stays untouched. Setting an empty function brings the queue
    // back into use.
    state_->handler = std::move(handler);
}

std::vector<RecordedRequest> RecordingServer::requests() const {
    std::lock_guard lock(state_->mutex);
    // A copy, so the caller can examine it while connection threads go on recording.
    return state_->requests;
}

bool RecordingServer::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // Counts all requests since the server started, not new ones, and returns at once when enough
    // are already there.
    return state_->changed.wait_for(lock, timeout,
                                    [this, count] { return state_->requests.size() >= count; });
}

int RecordingServer::connections_accepted() const {
    std::lock_guard lock(state_->mutex);
    return state_->accepted;
}

std::set<int> RecordingServer::open_connections() const {
    std::lock_guard lock(state_->mutex);
    std::set<int> open;
    // Indexes run without gaps from 0, so with three accepted and index 1 ended the result is 0
    // and 2.
    for (int index = 0; index < state_->accepted; ++index) {
        if (!state_->ended.contains(index))
            open.insert(index);
    }
    return open;
}

bool RecordingServer::wait_for_connection_end(int connection,
                                              std::chrono::milliseconds timeout) const {
    // Ended indexes are kept, so a connection that closed before this call is found at once. An
    // index not yet accepted is simply waited for until the timeout.
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(
        lock, timeout, [this, connection] { return state_->ended.contains(connection); });
}

}  // namespace testsupport
