// The HTTP client against real servers from Debian: nginx for TLS and HTTP/2, tinyproxy for
// the proxy environment.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/net/http_client.h"
#include "platform/net/proxy.h"
#include "platform/system/fd.h"
#include "support/external_servers.h"
#include "support/process.h"
#include "support/recording_server.h"
#include "support/scoped_environment.h"

namespace {

using platform::system::Fd;
using testsupport::RecordedRequest;
using testsupport::ScriptedReply;

// Port 0 gives a socket listening on a loopback port the kernel picks; any other port gives a
// socket connected to that port. An empty Fd means a call failed, which serve() tests with !target
// before it uses the socket.
Fd loopback_socket(int port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    auto* any = reinterpret_cast<sockaddr*>(&address);
    if (port == 0) {
        socklen_t length = sizeof address;
        if (::bind(fd.get(), any, sizeof address) != 0 || ::listen(fd.get(), 8) != 0 ||
            ::getsockname(fd.get(), any, &length) != 0)
            return Fd();
    } else if (::connect(fd.get(), any, sizeof address) != 0) {
        return Fd();
    }
    return fd;
}

// An HTTPS proxy on 127.0.0.1, one client at a time: whatever host a CONNECT names, its tunnel
// leads to 127.0.0.1:target_port. Counts the tunnels it opened.
class TunnelProxy {
  public:
    // The socket is already listening when the constructor ends, so a client may connect before
    // the thread reaches accept4. The thread starts last because serve() uses listener_ and wake_,
    // and port_ has to be read back with getsockname, the kernel having chosen it.
    explicit TunnelProxy(int target_port)
        : listener_(loopback_socket(0)), wake_(::eventfd(0, EFD_CLOEXEC)) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, target_port] { serve(target_port); });
    }
    ~TunnelProxy() {
        // Nothing ever reads the eventfd, so after this one write it stays readable and each later
        // poll in readable() or pump() sees it. The join has to come before the members go away,
        // because the thread polls their descriptors until it returns.
        uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
        thread_.join();
    }
    TunnelProxy(const TunnelProxy&) = delete;
    TunnelProxy& operator=(const TunnelProxy&) = delete;

    int port() const { return port_; }
    int tunnels() const { return tunnels_; }

  private:
    // Waits until `fd` can be read; false once the proxy is being stopped.
    bool readable(int fd) const {
        // The wait has no timeout, so wake_ is what ends it when no client comes or a client goes
        // quiet. A stop wins even if `fd` is readable at the same moment.
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        return ::poll(fds, 2, -1) > 0 && fds[1].revents == 0;
    }

    void serve(int target_port) {
        while (readable(listener_.get())) {
            Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            std::string head;
            char byte;
            // The head is read byte by byte so that nothing past its blank line is taken. The TLS
            // bytes that follow belong to the tunnel and must still be in the socket when pump()
            // starts.
            while (!head.ends_with("\r\n\r\n") && readable(client.get()) &&
                   ::recv(client.get(), &byte, 1, 0) == 1) {
                head += byte;
            }
            // The port comes from the constructor, not from the CONNECT line, so a name that
            // resolves nowhere still reaches the target.
            Fd target = loopback_socket(target_port);
            const std::string_view established = "HTTP/1.1 200 Connection established\r\n\r\n";
            if (!head.starts_with("CONNECT ") || !target ||
                ::send(client.get(), established.data(), established.size(), MSG_NOSIGNAL) < 0)
                continue;
            // Counted before any byte is pumped, so a test that has received a reply through the
            // tunnel is sure to see it in tunnels().
            ++tunnels_;
            // This blocks until the tunnel ends. A second client waits in the listen queue until
            // then.
            pump(client.get(), target.get());
        }
    }

    // Copies bytes both ways until either side closes or the proxy is stopped.
    void pump(int a, int b) const {
        char buffer[16384];
        while (true) {
            pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (::poll(fds, 3, -1) <= 0 || fds[2].revents != 0)
                return;
            for (int side = 0; side < 2; ++side) {
                // Hangups and errors set revents too, not just data. The recv below then returns 0
                // or -1 and ends the tunnel.
                if (fds[side].revents == 0)
                    continue;
                ssize_t got = ::recv(fds[side].fd, buffer, sizeof buffer, 0);
                // The end of one direction ends both, and so does a send that takes fewer bytes
                // than were read, since the rest would be lost from the TLS stream.
                if (got <= 0 ||
                    ::send(fds[1 - side].fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got)
                    return;
            }
        }
    }

    Fd listener_;
    Fd wake_;
    int port_ = 0;
    // Atomic because the proxy's thread increments it while the test's thread reads it.
    std::atomic<int> tunnels_{0};
    std::thread thread_;
};

// Servers are locals of the test bodies, so they are destroyed before the fixture's folder_, which
// holds the files they were started with.
class HttpExternal : public ::testing::Test {
  protected:
    void SetUp() override {
        // Proxy and certificate settings of the machine running the tests would change the
        // outcome, so they are cleared before the rules are first read.
        for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                 "NO_PROXY", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
            environment_.set(name, nullptr);
        }
        proxies_ =
            platform::net::http::make_proxy_rules(platform::net::http::read_proxy_environment());
    }

    // The requests here use the proxy rules read from the environment as it is now.
    void use_proxy_environment(const char* http_proxy, const char* no_proxy) {
        // proxies_ is a snapshot: changing a variable has no effect on send() until the rules are
        // built again.
        environment_.set("HTTP_PROXY", http_proxy);
        environment_.set("NO_PROXY", no_proxy);
        proxies_ =
            platform::net::http::make_proxy_rules(platform::net::http::read_proxy_environment());
    }

    platform::Result<platform::net::http::Response> send(const std::string& method,
                                                         const std::string& url,
                                                         std::string body = "") const {
        // A request that cannot be built comes back as the same kind of error as a failed
        // exchange, so tests check a single result.
        auto request = platform::net::http::new_request(method, url, std::move(body));
        if (!request)
            return std::unexpected(request.error());
        return platform::net::http::send(*request, proxies_);
    }

    testsupport::ScopedEnvironment environment_;
    platform::net::http::ProxyRules proxies_;
    testsupport::TempDir folder_;
};

TEST_F(HttpExternal, SpeaksHttp2OverTlsVerifiedAgainstTheNamedRoots) {
    std::string error;
    auto certificates = testsupport::make_test_certificates(folder_.path(), error);
    ASSERT_TRUE(error.empty()) << error;
    auto nginx = testsupport::start_nginx(folder_.path(), certificates, error);
    ASSERT_TRUE(nginx) << error;
    const std::string port = std::to_string(nginx->port());
    const std::string url = "https://127.0.0.1:" + port + "/hello";

    // The system's roots do not know the throwaway authority. The cause is in the words of
    // libcurl and its TLS library, which change between their versions; that the same server is
    // reached below once the authority is named shows what failed here.
    const std::string prefix = "Post \"" + url + "\": ";
    auto untrusted = send("POST", url);
    ASSERT_FALSE(untrusted);
    // The size check demands that some cause follows the prefix, without fixing its wording.
    EXPECT_TRUE(untrusted.error().message.starts_with(prefix) &&
                untrusted.error().message.size() > prefix.size())
        << untrusted.error().message;

    environment_.set("SSL_CERT_FILE", certificates.ca.c_str());
    for (const std::string& target : {url, "https://localhost:" + port + "/by-name"}) {
        auto response = send("POST", target, "{\"external\" : true}");
        ASSERT_TRUE(response) << response.error().message << "\n" << nginx->log();
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->header("X-Protocol"), "HTTP/2.0");
        EXPECT_EQ(response->body, "hello over h2\n");
    }

    const auto folder = folder_.path() / "roots";
    ASSERT_TRUE(testsupport::make_certificate_folder(certificates.ca, folder, error)) << error;
    // With the file variable still set, success would not show that the folder's roots were used.
    environment_.set("SSL_CERT_FILE", nullptr);
    environment_.set("SSL_CERT_DIR", folder.c_str());
    auto response = send("POST", url);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->header("X-Protocol"), "HTTP/2.0");
}

TEST_F(HttpExternal, AnUnreadHttp2BodyEndsItsStreamAndKeepsTheConnection) {
    std::string error;
    auto certificates = testsupport::make_test_certificates(folder_.path(), error);
    ASSERT_TRUE(error.empty()) << error;
    // Every reply names the connection it went over.
    std::filesystem::create_directories(folder_.path() / "files");
    // 1 << 20 is 1048576 bytes, against the two bytes of /short, so the cases cover a body that is
    // long when left unread and one that is over at once.
    std::ofstream(folder_.path() / "files" / "long") << std::string(1 << 20, 'x');
    // nginx refuses a POST to a static file, except through the error_page detour.
    const std::string locations = R"(
    add_header X-Connection $connection always;
    location = /short { return 200 "{}"; }
    location = /next { return 200 "next"; }
    location /files/ { root )" + folder_.path().string() +
                                  R"(; error_page 405 =200 $uri; }
)";
    auto nginx = testsupport::start_nginx(folder_.path(), certificates, error, locations);
    ASSERT_TRUE(nginx) << error;
    environment_.set("SSL_CERT_FILE", certificates.ca.c_str());
    const std::string base = "https://127.0.0.1:" + std::to_string(nginx->port());

    // Two rounds of two requests insert four values. A reconnect anywhere would bring a new number
    // and make the set larger than 1.
    std::set<std::string> connections;
    for (const std::string path : {"/short", "/files/long"}) {
        SCOPED_TRACE(path);
        auto unread = platform::net::http::new_request("POST", base + path, std::string("[]"));
        ASSERT_TRUE(unread);
        // A reply with this status is to come back with an empty body and no body_error, though
        // the server has content to send.
        unread->unread_body_status = 200;
        auto response = platform::net::http::send(*unread, proxies_);
        ASSERT_TRUE(response) << response.error().message << "\n" << nginx->log();
        EXPECT_EQ(response->header("X-Protocol"), "HTTP/2.0");
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "");
        EXPECT_FALSE(response->body_error);
        connections.insert(response->header("X-Connection").value_or("none"));

        // Leaving the body unread must not cost the connection: this request has to succeed and
        // report the same number.
        auto next = send("POST", base + "/next");
        ASSERT_TRUE(next) << next.error().message;
        EXPECT_EQ(next->body, "next");
        connections.insert(next->header("X-Connection").value_or("none"));
    }
    EXPECT_EQ(connections.size(), 1u) << testing::PrintToString(connections);
}

// What curl writes to set up a tunnel is no part of the request: requests go through it, and
// the next one rides the same tunnel.
TEST_F(HttpExternal, HttpsGoesThroughAProxyTunnelThatIsKept) {
    std::string error;
    auto certificates = testsupport::make_test_certificates(folder_.path(), error);
    ASSERT_TRUE(error.empty()) << error;
    auto nginx = testsupport::start_nginx(folder_.path(), certificates, error);
    ASSERT_TRUE(nginx) << error;
    // The client keeps its tunnel open after the last reply, so pump() is still running when the
    // test ends; the destructor's wake-up stops it.
    TunnelProxy tunnel(nginx->port());
    environment_.set("SSL_CERT_FILE", certificates.ca.c_str());
    environment_.set("HTTPS_PROXY", ("127.0.0.1:" + std::to_string(tunnel.port())).c_str());
    // Rebuilt here because use_proxy_environment() sets HTTP_PROXY and NO_PROXY, not HTTPS_PROXY.
    proxies_ = platform::net::http::make_proxy_rules(platform::net::http::read_proxy_environment());

    // Names under .test are reserved and not in public DNS, so a reply shows that the proxy was
    // used.
    const std::string url = "https://quillmoor.test:" + std::to_string(nginx->port()) + "/x";
    for (int i = 0; i < 2; ++i) {
        auto response = send("POST", url, "{}");
        ASSERT_TRUE(response) << response.error().message << "\n" << nginx->log();
        EXPECT_EQ(response->body, "hello over h2\n");
    }
    // Had the second request opened its own tunnel, this would be 2.
    EXPECT_EQ(tunnel.tunnels(), 1);
}

TEST_F(HttpExternal, GoesThroughTheProxyButNeverForLoopback) {
    testsupport::RecordingServer recorder;
    recorder.set_handler([](const RecordedRequest& request) {
        ScriptedReply reply;
        // A request meant for a proxy carries the whole URL as its target, while a direct one
        // carries just the path, such as /direct. The body therefore tells the test which way the
        // request came.
        reply.body = request.target.starts_with("http://") ? "via proxy" : "direct";
        return reply;
    });
    std::string error;
    auto proxy = testsupport::start_tinyproxy(folder_.path(), recorder.port(), error);
    ASSERT_TRUE(proxy) << error;
    // Without a scheme the value names an http proxy.
    const std::string proxy_address = "127.0.0.1:" + std::to_string(proxy->port());
    use_proxy_environment(proxy_address.c_str(), nullptr);

    auto response = send("POST", "http://quillmoor.test/x");
    ASSERT_TRUE(response) << response.error().message << "\n" << proxy->log();
    EXPECT_EQ(response->body, "via proxy");
    auto recorded = recorder.requests();
    ASSERT_EQ(recorded.size(), 1u);
    // Start and end are checked apart, which leaves room for a port between host and path.
    EXPECT_TRUE(recorded[0].target.starts_with("http://quillmoor.test")) << recorded[0].target;
    EXPECT_TRUE(recorded[0].target.ends_with("/x")) << recorded[0].target;

    const std::string port = std::to_string(recorder.port());
    // The proxy is still configured here, so a "direct" body shows that loopback hosts bypass it
    // without any NO_PROXY entry.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        response = send("POST", "http://" + host + ":" + port + "/direct");
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->body, "direct") << host;
    }

    // The host is the second entry, after a comma and a space, so the list must be split and
    // trimmed to match. The request then goes direct and fails, as the name does not resolve.
    use_proxy_environment(proxy_address.c_str(), "example.org, quillmoor.test");
    response = send("POST", "http://quillmoor.test/x");
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().message.starts_with("Post \"http://quillmoor.test/x\": "))
        << response.error().message;
    // One request through the proxy and two direct ones make 3; the failed one must not have
    // reached the recorder.
    EXPECT_EQ(recorder.requests().size(), 3u);
}

}  // namespace
