// libcurl's handles as the HTTP client keeps them: their owners, the process's one session of
// them (the pool of connections), and the options that every transfer sets.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/net/http_message.h"
#include "platform/system/buffer.h"

namespace platform::net::http {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
// The header lines may carry a token: each is wiped before curl frees it.
struct SlistDeleter {
    void operator()(curl_slist* list) const;
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

/// The sockets of the connections curl opened, which it keeps between requests. curl does not
/// name the socket to a request that reuses a connection (CURLINFO_ACTIVESOCKET is not set yet
/// when the request is about to go out), but it does give its addresses: the socket is found
/// by them. A socket number of a connection closed since may stand here still; its addresses no
/// longer match, and a new socket of that number takes its place.
class ConnectionSockets {
  public:
    struct Entry {
        curl_socket_t socket;
        bool multiplexed = false;  // HTTP/2, as the last reply on it showed
    };

    void opened(curl_socket_t socket);

    /// The connection whose ends are these, or null.
    Entry* find(const char* remote_ip, long remote_port, const char* local_ip, long local_port);

  private:
    Entry* find(curl_socket_t socket);

    std::vector<Entry> entries_;
};

/// The process's one set of curl handles, used by one request at a time, all from one thread
/// (process_session checks it). The multi handle keeps the pool of connections and the DNS
/// answers between requests; the easy handle, reset between them, keeps the TLS sessions. So
/// consecutive requests to one host ride one kept-alive connection.
struct Session {
    Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    CURLcode library = CURLE_OK;  // curl_global_init's answer, for the process
    MultiHandle multi;
    EasyHandle easy;
    CURLMcode pool_limit_set = CURLM_OK;  // the multi handle's answer to the pool's size
    ConnectionSockets sockets;
};

/// The session, made at the first request and kept for the life of the process; fails when any
/// of its handles could not be made. Called from another thread than the first caller's, it
/// ends the process: a request from a second thread is a programming error, which would
/// otherwise race on the handles unseen.
Result<Session*> process_session();

/// Readies libcurl for the process (curl_global_init), once; its answer is kept for
/// process_session.
void init_library();

/// The error of a failed call on the multi handle.
Error multi_error(std::string_view call, CURLMcode code);

/// The options of one transfer, set one after another: the first that curl refuses (an option
/// the linked libcurl lacks, a value it does not take) is kept, and later ones are not set.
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

    Status status() const;

  private:
    CURL* handle_;
    CURLcode code_ = CURLE_OK;
    CURLoption refused_{};
};

/// The reused easy handle between two requests: everything set for the request ends with it,
/// so that the handle points at nothing of a request that has returned.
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

/// The settings every transfer shares: the limits, TLS checks, the chosen proxy. `target` and
/// `proxy` are read by curl during the transfer, and `error_text` (CURL_ERROR_SIZE bytes) is
/// where curl writes its own text of a failure.
void set_transfer_options(Options& options, const std::string& target, const std::string& proxy,
                          char* error_text);

/// The header lines for curl: the hop's own, then empty ones that remove what curl would add.
HeaderList header_list(const std::vector<RequestHeader>& headers);

/// Every body is sent with its length, an empty one too; a hop without one (null) is the GET
/// that a redirect made, which a reset handle sends by default.
void set_body(Options& options, const std::string& method, const system::Buffer* body);

}  // namespace platform::net::http
