// libcurl's handles and options: the session that keeps connections between requests, the one
// thread it serves, and what every transfer sets, certificates included.
#include "platform/net/curl_handles.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <thread>

#include "platform/net/root_certificates.h"
#include "platform/text/text.h"

namespace platform::net::http {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kKeepAliveSeconds = 30;
constexpr long kIdleConnectionSeconds = 90;
constexpr long kMaxConnections = 100;
constexpr long kStallSeconds = 300;
// Bodies above this size are sent with curl's largest upload buffer (2 MiB) instead of its
// default 64 KiB.
constexpr std::size_t kLargeBody = std::size_t{1} << 20;
constexpr long kLargeUploadBuffer = 2L << 20;

// Whether one end of the socket (getpeername or getsockname) has this address and port, in
// curl's spelling of the address.
bool same_end(curl_socket_t socket, int (*name_of)(int, sockaddr*, socklen_t*), const char* ip,
              long port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (ip == nullptr || name_of(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    char text[INET6_ADDRSTRLEN] = {};
    long found_port = -1;
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        found_port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        found_port = ntohs(v6->sin6_port);
    }
    return found_port == port && std::strcmp(text, ip) == 0;
}

// curl_global_init's answer, asked once. curl_global_init is not safe while other threads run
// (with the libcurl versions the agent supports), so the entry asks first (init_library).
CURLcode library_readiness() {
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    return code;
}

// The thread that sent the first request is the session's; any other ends the process. No
// lock guards the handles, and a second thread's request would share them in silence.
void check_sending_thread() {
    static std::atomic<std::thread::id> sender;
    std::thread::id expected;
    const std::thread::id caller = std::this_thread::get_id();
    if (sender.compare_exchange_strong(expected, caller) || expected == caller)
        return;
    static constexpr char kMessage[] =
        "internal error: an HTTP request from a second thread (every request goes from the "
        "thread of the first)\n";
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    std::abort();
}

// The curl option's name as curl's documentation spells it.
std::string option_name(CURLoption option) {
    const curl_easyoption* known = curl_easy_option_by_id(option);
    return known != nullptr ? std::string("CURLOPT_") + known->name
                            : "curl option " + std::to_string(static_cast<int>(option));
}

// The root certificates that TLS peers are checked against. curl does not read these OpenSSL
// variables itself; Go does, so the agent does too. Without them curl's built-in defaults hold.
// Whether a URL's scheme is https, in any case.
bool speaks_tls(std::string_view url) {
    constexpr std::string_view kScheme = "https:";
    return url.size() >= kScheme.size() &&
           std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char want, char got) {
               return want == (got >= 'A' && got <= 'Z' ? static_cast<char>(got - 'A' + 'a') : got);
           });
}

// Go's roots (SSL_CERT_FILE and SSL_CERT_DIR included), for servers and proxies alike, in place
// of wherever this libcurl was built to look; curl does not copy them.
void set_certificate_options(Options& options) {
    const RootCertificates& roots = process_root_certificates();
    curl_blob blob{const_cast<char*>(roots.pem.data()), roots.pem.size(), CURL_BLOB_NOCOPY};
    for (CURLoption place :
         {CURLOPT_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH})
        options.set(place, static_cast<const char*>(nullptr));
    if (roots.count != 0)
        options.set(CURLOPT_CAINFO_BLOB, &blob).set(CURLOPT_PROXY_CAINFO_BLOB, &blob);
}

}  // namespace

void SlistDeleter::operator()(curl_slist* list) const {
    for (curl_slist* line = list; line != nullptr; line = line->next)
        system::wipe(line->data, std::strlen(line->data));
    curl_slist_free_all(list);
}

void ConnectionSockets::opened(curl_socket_t socket) {
    if (Entry* known = find(socket))
        *known = Entry{socket};
    else
        entries_.push_back(Entry{socket});
}

ConnectionSockets::Entry* ConnectionSockets::find(const char* remote_ip, long remote_port,
                                                  const char* local_ip, long local_port) {
    for (Entry& entry : entries_) {
        if (same_end(entry.socket, &getpeername, remote_ip, remote_port) &&
            same_end(entry.socket, &getsockname, local_ip, local_port))
            return &entry;
    }
    return nullptr;
}

ConnectionSockets::Entry* ConnectionSockets::find(curl_socket_t socket) {
    for (Entry& entry : entries_) {
        if (entry.socket == socket)
            return &entry;
    }
    return nullptr;
}

Session::Session() : library(library_readiness()) {
    if (library != CURLE_OK)
        return;
    multi.reset(curl_multi_init());
    easy.reset(curl_easy_init());
    if (multi)
        pool_limit_set = curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kMaxConnections);
}

Result<Session*> process_session() {
    check_sending_thread();
    static Session session;
    if (session.library != CURLE_OK)
        return fail(std::string("curl_global_init: ") + curl_easy_strerror(session.library));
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

void init_library() {
    (void)library_readiness();
}

Error multi_error(std::string_view call, CURLMcode code) {
    return make_error(std::string(call) + ": " + curl_multi_strerror(code));
}

Status Options::status() const {
    if (code_ == CURLE_OK)
        return {};
    return fail(option_name(refused_) + ": " + curl_easy_strerror(code_));
}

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
        // Covers the whole set-up of a connection: TCP, a proxy's tunnel and TLS. curl has no
        // limit of the TLS handshake alone; the transfer's loop (run_transfer) watches that.
        .set(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds)
        .set(CURLOPT_TCP_KEEPALIVE, 1L)
        .set(CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds)
        .set(CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds)
        // No overall limit, but a transfer that moves nothing for five minutes is given up.
        .set(CURLOPT_LOW_SPEED_LIMIT, 1L)
        .set(CURLOPT_LOW_SPEED_TIME, kStallSeconds)
        .set(CURLOPT_SSL_VERIFYPEER, 1L)
        .set(CURLOPT_SSL_VERIFYHOST, 2L);
    // Gathering the roots costs tens of milliseconds, and a request that speaks no TLS, neither
    // to its server nor to its proxy, has no use for them.
    if (speaks_tls(target) || speaks_tls(proxy))
        set_certificate_options(options);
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

}  // namespace platform::net::http
