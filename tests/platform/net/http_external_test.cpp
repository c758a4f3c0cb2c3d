// The HTTP client against real servers from Debian: nginx for TLS and HTTP/2, tinyproxy for
// the proxy environment.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/net/http_client.h"
#include "platform/net/proxy.h"
#include "support/external_servers.h"
#include "support/process.h"
#include "support/recording_server.h"
#include "support/scoped_environment.h"

namespace {

using testsupport::RecordedRequest;
using testsupport::ScriptedReply;

class HttpExternal : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                 "NO_PROXY", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
            environment_.set(name, nullptr);
        }
        proxies_ =
            platform::net::http::make_proxy_rules(platform::net::http::read_proxy_environment());
    }

    // The requests here use the proxy rules read from the environment as it is now.
    void use_proxy_environment(const char* http_proxy, const char* no_proxy) {
        environment_.set("HTTP_PROXY", http_proxy);
        environment_.set("NO_PROXY", no_proxy);
        proxies_ =
            platform::net::http::make_proxy_rules(platform::net::http::read_proxy_environment());
    }

    platform::Result<platform::net::http::Response> send(const std::string& method,
                                                         const std::string& url,
                                                         std::string body = "") const {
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

    std::set<std::string> connections;
    for (const std::string path : {"/short", "/files/long"}) {
        SCOPED_TRACE(path);
        auto unread = platform::net::http::new_request("POST", base + path, std::string("[]"));
        ASSERT_TRUE(unread);
        unread->unread_body_status = 200;
        auto response = platform::net::http::send(*unread, proxies_);
        ASSERT_TRUE(response) << response.error().message << "\n" << nginx->log();
        EXPECT_EQ(response->header("X-Protocol"), "HTTP/2.0");
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "");
        EXPECT_FALSE(response->body_error);
        connections.insert(response->header("X-Connection").value_or("none"));

        auto next = send("POST", base + "/next");
        ASSERT_TRUE(next) << next.error().message;
        EXPECT_EQ(next->body, "next");
        connections.insert(next->header("X-Connection").value_or("none"));
    }
    EXPECT_EQ(connections.size(), 1u) << testing::PrintToString(connections);
}

TEST_F(HttpExternal, GoesThroughTheProxyButNeverForLoopback) {
    testsupport::RecordingServer recorder;
    recorder.set_handler([](const RecordedRequest& request) {
        ScriptedReply reply;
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
    EXPECT_TRUE(recorded[0].target.starts_with("http://quillmoor.test")) << recorded[0].target;
    EXPECT_TRUE(recorded[0].target.ends_with("/x")) << recorded[0].target;

    const std::string port = std::to_string(recorder.port());
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        response = send("POST", "http://" + host + ":" + port + "/direct");
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->body, "direct") << host;
    }

    use_proxy_environment(proxy_address.c_str(), "example.org, quillmoor.test");
    response = send("POST", "http://quillmoor.test/x");
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().message.starts_with("Post \"http://quillmoor.test/x\": "))
        << response.error().message;
    EXPECT_EQ(recorder.requests().size(), 3u);
}

}  // namespace
