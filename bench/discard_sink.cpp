// The benchmarks' own stand-in for the identity server and the service: it answers every request
// at once with the reply the agent expects and throws request bodies away unread, so that the
// figures measure the client and not the server.
//
//   bench_sink [--tls CERTIFICATE KEY] [PORT]     (PORT 0 or none: any free port)
//
// Listens on 127.0.0.1 and prints "port N" once it accepts connections; with --tls it speaks
// HTTP/1.1 over TLS with the PEM certificate and key given. Then, one line each and as it
// happens: "accept" for a new connection, "handshake" for a TLS handshake completed (a resumed
// session included), "process T" for a request whose path ends in /files/process, T the time
// it arrived, in seconds of the monotonic clock. Answers, by the end of the path: /token an
// access token, /files/upload one file id, /runs and /runs/ID a run id, anything else 200 with
// "{}". Honours "Expect: 100-continue" and keep-alive; request bodies must carry a
// Content-Length.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "loopback_listener.h"

namespace {

std::mutex output_mutex;

void announce(std::string_view line) {
    std::lock_guard lock(output_mutex);
    std::string text(line);
    text += '\n';
    [[maybe_unused]] ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
}

struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct ContextDeleter {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using SslHandle = std::unique_ptr<SSL, SslDeleter>;
using ContextHandle = std::unique_ptr<SSL_CTX, ContextDeleter>;

// One accepted connection, plain or TLS: the descriptor is closed, and the TLS state freed, when
// it goes.
class Peer {
  public:
    Peer(int fd, SSL_CTX* context) : fd_(fd) {
        if (context != nullptr)
            ssl_.reset(SSL_new(context));
    }
    ~Peer() {
        ssl_.reset();
        ::close(fd_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // The TLS handshake, when there is one to make.
    bool start() {
        if (!ssl_)
            return true;
        if (SSL_set_fd(ssl_.get(), fd_) != 1 || SSL_accept(ssl_.get()) != 1)
            return false;
        announce("handshake");
        return true;
    }

    // Bytes received, or 0 at the end of the stream or on an error.
    size_t receive(char* buffer, size_t size) {
        while (true) {
            ssize_t n = ssl_ ? SSL_read(ssl_.get(), buffer, static_cast<int>(size))
                             : ::recv(fd_, buffer, size, 0);
            if (n < 0 && !ssl_ && errno == EINTR)
                continue;
            return n > 0 ? static_cast<size_t>(n) : 0;
        }
    }

    bool send_all(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ssl_ ? SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()))
                             : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && !ssl_ && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

  private:
    int fd_;
    SslHandle ssl_;
};

// A server context for the certificate and key, or null (with OpenSSL's reasons on stderr).
ContextHandle tls_context(const char* certificate, const char* key) {
    ContextHandle context(SSL_CTX_new(TLS_server_method()));
    if (!context || SSL_CTX_use_certificate_chain_file(context.get(), certificate) != 1 ||
        SSL_CTX_use_PrivateKey_file(context.get(), key, SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        return nullptr;
    }
    return context;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of a header in a header block, its name compared regardless of case.
std::string_view header(std::string_view head, std::string_view name) {
    size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        size_t start = at + 2;
        size_t end = head.find("\r\n", start);
        std::string_view line = head.substr(start, end - start);
        size_t colon = line.find(':');
        if (colon == name.size()) {
            bool same = true;
            for (size_t i = 0; i < name.size() && same; ++i)
                same = lower(line[i]) == lower(name[i]);
            if (same) {
                std::string_view value = line.substr(colon + 1);
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                    value.remove_prefix(1);
                return value;
            }
        }
        at = end;
    }
    return {};
}

std::string reply_for(std::string_view target) {
    std::string_view path = target.substr(0, target.find('?'));
    std::string body = "{}";
    if (path.ends_with("/token")) {
        body = R"({"access_token":"bench-token","token_type":"Bearer","expires_in":300})";
    } else if (path.ends_with("/files/upload")) {
        body = R"(["bench-file-1"])";
    } else if (path.ends_with("/files/process")) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%lld.%06ld", static_cast<long long>(now.tv_sec),
                      now.tv_nsec / 1000);
        announce(std::string("process ") + stamp);
    } else if (path.find("/runs") != std::string_view::npos) {
        body = R"({"id":"bench-run-1"})";
    }
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Serves one connection until the client closes it. Bodies are received into one scratch
// buffer and dropped.
void serve(int fd, SSL_CTX* context) {
    Peer peer(fd, context);
    if (!peer.start())
        return;
    // Left uninitialised: only the pages the kernel writes into are ever touched.
    constexpr size_t kScratch = 1 << 20;
    std::unique_ptr<char[]> scratch(new char[kScratch]);
    std::string pending;
    for (;;) {
        size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            size_t n = peer.receive(scratch.get(), kScratch);
            if (n == 0)
                return;
            pending.append(scratch.get(), n);
        }
        std::string head = pending.substr(0, end + 2);
        pending.erase(0, end + 4);

        std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
        size_t first_space = line.find(' ');
        size_t second_space = line.find(' ', first_space + 1);
        std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
        unsigned long long length =
            std::strtoull(std::string(header(head, "Content-Length")).c_str(), nullptr, 10);
        if (!header(head, "Transfer-Encoding").empty()) {
            peer.send_all("HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        std::string_view expect = header(head, "Expect");
        if (!expect.empty() && lower(expect[0]) == '1')
            peer.send_all("HTTP/1.1 100 Continue\r\n\r\n");

        size_t buffered = std::min<unsigned long long>(length, pending.size());
        pending.erase(0, buffered);
        length -= buffered;
        while (length > 0) {
            size_t want = std::min<unsigned long long>(length, kScratch);
            size_t n = peer.receive(scratch.get(), want);
            if (n == 0)
                return;
            length -= n;
        }
        if (!peer.send_all(reply_for(target)))
            return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    ContextHandle context;
    int first = 1;
    if (argc > 3 && std::string_view(argv[1]) == "--tls") {
        context = tls_context(argv[2], argv[3]);
        if (!context)
            return 1;
        first = 4;
    }
    int port = argc > first ? std::atoi(argv[first]) : 0;
    const int on = 1;
    int bound_port = 0;
    int listener = listen_on_loopback(port, "bench_sink", bound_port);
    if (listener < 0)
        return 1;
    announce("port " + std::to_string(bound_port));
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            std::perror("bench_sink: accept");
            return 1;
        }
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        announce("accept");
        std::thread(serve, fd, context.get()).detach();
    }
}
