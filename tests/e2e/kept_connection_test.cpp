// End to end: kept-alive connections that a front end closes while they lie idle, and a TLS
// handshake that is never answered.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "e2e/agent_fixture.h"
#include "support/external_servers.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How long the front end keeps an idle connection: far above the gaps between one file's three
// requests, and below the gap between two files, which the test makes longer still by waiting
// for the close before it drops the next file.
constexpr auto kIdleLimit = 400ms;

// A front end that closes kept connections idle for kIdleLimit, as nginx does at its keep-alive
// timeout: over HTTP/1.1 with TLS (GetParam), with a close_notify alert before the FIN, or over
// plain HTTP with a FIN alone.
class IdleClosingFrontTest : public WorkingServiceTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        WorkingServiceTest::SetUp();
        if (GetParam()) {
            std::string error;
            certificates_ = make_test_certificates(certificate_folder_.path(), error);
            ASSERT_TRUE(error.empty()) << error;
            server.use_tls(certificates_.cert, certificates_.key);
        }
        server.close_idle_after(kIdleLimit);
        fs::create_directories(workdir.path() / "in");
    }

    std::map<std::string, std::string> watch_environment() const {
        auto env = environment();
        env["WATCHED_FOLDER"] = "in";
        if (GetParam())
            env["SSL_CERT_FILE"] = certificates_.ca.string();
        return env;
    }

  private:
    TempDir certificate_folder_;
    TestCertificates certificates_;
};

TEST_P(IdleClosingFrontTest, EveryFileIsUploadedOnANewConnectionAndNothingIsLogged) {
    auto agent = start_agent_with(kAnswers, watch_environment());
    ASSERT_TRUE(eventually([&] { return inotify_watch_count(agent->pid()) == 1; }, kWait))
        << agent->out() << agent->err();
    const std::vector<std::string> names = {"a.xml", "b.xml", "c.xml"};
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        // The sign-in's connection, then each file's, is closed by the front before the next
        // file appears: the agent holds a connection that its peer has already closed.
        const auto before = server.requests();
        ASSERT_FALSE(before.empty());
        const int closed = before.back().connection;
        ASSERT_TRUE(server.wait_for_connection_end(closed, kWait));
        std::ofstream(workdir.path() / "in" / names[i]) << "<testsuite/>";
        ASSERT_TRUE(agent->wait_until(
            [&](const std::string& out, const std::string& err) {
                return count_of(out, "✅ Upload completed!") > i || count_of(err, "\n") > 1;
            },
            kWait))
            << agent->out() << agent->err();
        ASSERT_EQ(mask_log_prefixes(agent->err()), kNoEnv);
        const auto after = server.requests();
        // A token, the upload and the processing request, none over the closed connection.
        ASSERT_EQ(after.size(), before.size() + 3);
        for (size_t r = before.size(); r < after.size(); ++r)
            EXPECT_GT(after[r].connection, closed) << after[r].target;
    }
    RunResult ended = agent->stop(SIGTERM);
    EXPECT_EQ(uploaded(), names);
    EXPECT_EQ(requests_to(kProcessPath).size(), names.size());
    EXPECT_EQ(mask_log_prefixes(ended.err), kNoEnv);
}

INSTANTIATE_TEST_SUITE_P(Fronts, IdleClosingFrontTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Tls" : "Plain";
                         });

// A server that accepts the connection and never answers the TLS handshake (here the recording
// server, which takes the client's first TLS bytes for the start of a request head that never
// ends). The handshake has ten seconds, well before the thirty of connecting.
class TlsHandshakeTest : public AgentTest {};

TEST_F(TlsHandshakeTest, OneNeverAnsweredFailsAfterTenSeconds) {
    const std::string token_url = "https" + server.url("/token").substr(4);
    RunOptions options;
    options.args = {"init", "-u",  "alice", "-p", "secret", "-o",
                    "acme", "-pr", "shop",  "-r", "web"};
    options.env = environment();
    options.env["KEYCLOAK_TOKEN_URL"] = token_url;
    options.cwd = workdir.path();
    options.timeout = 20s;
    const auto started = std::chrono::steady_clock::now();
    RunResult result = run_agent(options);
    const auto took = std::chrono::steady_clock::now() - started;

    ASSERT_FALSE(result.timed_out) << "still waiting after 20 s";
    EXPECT_GE(took, 10s);
    EXPECT_LT(took, 14s);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(mask_log_prefixes(result.err), "<ts> Error getting token: Post \"" + token_url +
                                                 "\": net/http: TLS handshake timeout\n");
    EXPECT_EQ(server.connections_accepted(), 1);
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace testsupport
