// End to end against the stand-in service: create a run, upload a JUnit file into it, close it.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <regex>

#include "support/external_servers.h"
#include "support/process.h"

namespace testsupport {
namespace {

// A running stand-in service for one user, and the base address it announced.
struct Standin {
    std::unique_ptr<BackgroundProcess> process;
    std::string base;

    Standin(const TempDir& work, const std::string& user, std::vector<std::string> extra = {}) {
        RunOptions service;
        service.args = {"--port", "0", "--user", user, "--data", (work.path() / "data").string()};
        service.args.insert(service.args.end(), extra.begin(), extra.end());
        process =
            std::make_unique<BackgroundProcess>(DRAVEL_BINARY_DIR "/quillmoor-standin", service);
        if (!process->wait_for_output("listening on", std::chrono::seconds(20)))
            return;
        std::smatch match;
        std::string banner = process->out();
        if (std::regex_search(banner, match,
                              std::regex("listening on (https?://127\\.0\\.0\\.1:[0-9]+)"))) {
            base = match[1].str();
        }
    }

    std::map<std::string, std::string> environment() const {
        return {{"KEYCLOAK_TOKEN_URL", base + "/realms/quillmoor/protocol/openid-connect/token"},
                {"QUILLMOOR_API_URL", base},
                {"API_BASE_URL", base}};
    }
};

TEST(StandinRoundTrip, InitUploadAndCloseAreSeenByTheService) {
    TempDir work;
    const std::string password = "pw-" + std::to_string(::getpid()) + "-x&y";
    Standin standin(work, "qa:" + password);
    ASSERT_FALSE(standin.base.empty()) << standin.process->err();
    RunOptions agent;
    agent.env = standin.environment();
    agent.cwd = work.path();
    const std::vector<std::string> signin = {"-u",   "qa",  "-p",   password, "-o",
                                             "acme", "-pr", "shop", "-r",     "web"};
    auto run = [&](std::vector<std::string> head, std::vector<std::string> tail = {}) {
        agent.args = head;
        agent.args.insert(agent.args.end(), signin.begin(), signin.end());
        agent.args.insert(agent.args.end(), tail.begin(), tail.end());
        return run_agent(agent);
    };

    RunResult created = run({"init"});
    ASSERT_EQ(created.exit_status, 0) << created.out << created.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(created.out, match, std::regex("Run Created:  (\\S+)\n")))
        << created.out;
    const std::string runId = match[1].str();

    std::ofstream(work.path() / "report.xml") << R"(<?xml version="1.0"?>
<testsuite name="cart" tests="4">
  <testcase name="a"/>
  <testcase name="b"><failure message="no"/></testcase>
  <testcase name="c"><error message="boom"/></testcase>
  <testcase name="d"><skipped/></testcase>
</testsuite>
)";
    RunResult uploaded = run({"-mode", "X"}, {"-runId", runId, "-file", "report.xml"});
    EXPECT_EQ(uploaded.exit_status, 0) << uploaded.err;
    EXPECT_TRUE(std::regex_match(uploaded.out,
                                 std::regex("📂 Files sent: \\[\\S+\\]\n✅ Process completed!\n")))
        << uploaded.out;

    RunResult closed = run({"close"}, {"-runId", runId});
    EXPECT_EQ(closed.exit_status, 0) << closed.err;
    EXPECT_EQ(closed.out, "Closing the run:  " + runId + "\n");

    RunResult wrong = run({"init"}, {"-p", "not-the-password"});
    EXPECT_EQ(wrong.exit_status, 1);
    EXPECT_NE(wrong.err.find("Error getting token: request error: "), std::string::npos)
        << wrong.err;

    RunResult stopped = standin.process->stop(SIGTERM);
    EXPECT_NE(stopped.out.find("processed "), std::string::npos) << stopped.out;
    EXPECT_NE(stopped.out.find("report.xml tests=4 failures=1 errors=1 skipped=1 run=" + runId),
              std::string::npos)
        << stopped.out;
    // Neither the password nor a token ever reaches the service's log.
    EXPECT_EQ(stopped.out.find(password), std::string::npos);
}

TEST(StandinRoundTrip, SignsInOverTlsOnlyWithTheTrustedAuthority) {
    TempDir work;
    std::string error;
    TestCertificates certificates = make_test_certificates(work.path(), error);
    ASSERT_TRUE(error.empty()) << error;
    Standin standin(
        work, "qa:tls-pw",
        {"--tls-cert", certificates.cert.string(), "--tls-key", certificates.key.string()});
    ASSERT_EQ(standin.base.rfind("https://", 0), 0u) << standin.process->err();
    const std::string& base = standin.base;

    RunOptions agent;
    agent.args = {"init", "-u", "qa", "-p", "tls-pw", "-o", "acme", "-pr", "shop", "-r", "web"};
    agent.env = standin.environment();
    agent.env["SSL_CERT_FILE"] = certificates.ca.string();
    RunResult trusted = run_agent(agent);
    EXPECT_EQ(trusted.exit_status, 0) << trusted.err;
    EXPECT_TRUE(trusted.out.starts_with("Run Created:  r-")) << trusted.out;

    // The system's roots do not know the throwaway authority: the sign-in must fail.
    agent.env.erase("SSL_CERT_FILE");
    RunResult untrusted = run_agent(agent);
    EXPECT_EQ(untrusted.exit_status, 1);
    EXPECT_EQ(mask_log_prefixes(untrusted.err).rfind("<ts> Error getting token: Post \"" + base, 0),
              0u)
        << untrusted.err;
    EXPECT_EQ(untrusted.out, "");
}

}  // namespace
}  // namespace testsupport
