// End to end against the stand-in service: create a run, upload a JUnit file into it, close it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/external_servers.h"
#include "support/process.h"

namespace testsupport {
namespace {

// A running stand-in service for one user, and the base address it announced.
struct Standin {
    std::unique_ptr<BackgroundProcess> process;
    // Empty if the service did not announce an address in time. Tests check it first, since every
    // address in `environment` is built from it.
    std::string base;

    // Starts the service on a port chosen by the system and waits up to 20 seconds for its
    // announcement. `extra` goes behind the common options and is how the TLS test passes its
    // certificate and key.
    Standin(const TempDir& work, const std::string& user, std::vector<std::string> extra = {}) {
        RunOptions service;
        service.args = {"--port", "0", "--user", user, "--data", (work.path() / "data").string()};
        service.args.insert(service.args.end(), extra.begin(), extra.end());
        process =
            std::make_unique<BackgroundProcess>(DRAVEL_BINARY_DIR "/quillmoor-standin", service);
        if (!process->wait_for_output("listening on", std::chrono::seconds(20)))
            return;
        std::smatch match;
        // A named copy, because the match holds iterators into the text it was found in.
        std::string banner = process->out();
        if (std::regex_search(banner, match,
                              std::regex("listening on (https?://127\\.0\\.0\\.1:[0-9]+)"))) {
            base = match[1].str();
        }
    }

    // Returns a new map each time, so a test can add, change or erase entries for one agent
    // without touching another.
    std::map<std::string, std::string> environment() const {
        return {{"KEYCLOAK_TOKEN_URL", base + "/realms/quillmoor/protocol/openid-connect/token"},
                {"QUILLMOOR_API_URL", base},
                {"API_BASE_URL", base}};
    }
};

TEST(StandinRoundTrip, InitUploadAndCloseAreSeenByTheService) {
    TempDir work;
    // The `&` separates fields in a form body. If the agent sent it unescaped, the password would
    // end at "-x" and the sign-in would fail.
    const std::string password = "pw-" + std::to_string(::getpid()) + "-x&y";
    Standin standin(work, "qa:" + password);
    ASSERT_FALSE(standin.base.empty()) << standin.process->err();
    RunOptions agent;
    agent.env = standin.environment();
    agent.cwd = work.path();
    const std::vector<std::string> signin = {"-u",   "qa",  "-p",   password, "-o",
                                             "acme", "-pr", "shop", "-r",     "web"};
    // Arguments in `head` come before the sign-in options and those in `tail` after them, so
    // `tail` can repeat an option, as the wrong-password call does.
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

    // One test of each outcome: a passes, b fails, c errors and d is skipped, which gives the
    // tests=4 failures=1 errors=1 skipped=1 looked for in the service's log. The unnamed stream
    // closes the file before the agent reads it.
    std::ofstream(work.path() / "report.xml") << R"(<?xml version="1.0"?>
<testsuite name="cart" tests="4">
  <testcase name="a"/>
  <testcase name="b"><failure message="no"/></testcase>
  <testcase name="c"><error message="boom"/></testcase>
  <testcase name="d"><skipped/></testcase>
</testsuite>
)";
    // The file is named without a folder and is found because the agent runs in `work`.
    RunResult uploaded = run({"-mode", "X"}, {"-runId", runId, "-file", "report.xml"});
    EXPECT_EQ(uploaded.exit_status, 0) << uploaded.err;
    EXPECT_TRUE(std::regex_match(uploaded.out,
                                 std::regex("📂 Files sent: \\[\\S+\\]\n✅ Process completed!\n")))
        << uploaded.out;

    RunResult closed = run({"close"}, {"-runId", runId});
    EXPECT_EQ(closed.exit_status, 0) << closed.err;
    EXPECT_EQ(closed.out, "Closing the run:  " + runId + "\n");

    // The command line now holds `-p` twice, first with the right password and then with the wrong
    // one. The failure expected here relies on the later one being used.
    RunResult wrong = run({"init"}, {"-p", "not-the-password"});
    EXPECT_EQ(wrong.exit_status, 1);
    EXPECT_NE(wrong.err.find("Error getting token: request error: "), std::string::npos)
        << wrong.err;

    // Stopping the service returns its complete output, so the searches below cannot miss a line
    // that was still on its way.
    RunResult stopped = standin.process->stop(SIGTERM);
    EXPECT_NE(stopped.out.find("processed "), std::string::npos) << stopped.out;
    EXPECT_NE(stopped.out.find("report.xml tests=4 failures=1 errors=1 skipped=1 run=" + runId),
              std::string::npos)
        << stopped.out;
    // Neither the password nor a token ever reaches the service's log.
    EXPECT_EQ(stopped.out.find(password), std::string::npos);
}

// The stand-in over TLS for the user qa (password tls-pw), with a throwaway authority of its own.
class StandinOverTls : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        certificates = make_test_certificates(work.path(), error);
        ASSERT_TRUE(error.empty()) << error;
        standin.emplace(work, "qa:tls-pw",
                        std::vector<std::string>{"--tls-cert", certificates.cert.string(),
                                                 "--tls-key", certificates.key.string()});
        ASSERT_EQ(standin->base.rfind("https://", 0), 0u) << standin->process->err();
    }

    TempDir work;
    TestCertificates certificates;
    std::optional<Standin> standin;
};

TEST_F(StandinOverTls, SignsInOnlyWithTheTrustedAuthority) {
    const std::string& base = standin->base;

    RunOptions agent;
    agent.args = {"init", "-u", "qa", "-p", "tls-pw", "-o", "acme", "-pr", "shop", "-r", "web"};
    agent.env = standin->environment();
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

// Whether this process's root is a mount of its own, which a private mount namespace needs; in a
// chroot into a plain folder it is not.
bool root_is_a_mount() {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point && point == "/")
            return true;
    }
    return false;
}

// The agent trusts the roots where Go's crypto/x509 finds them, whatever its libcurl was built to
// read. Each row runs the agent in a mount namespace of its own over a private, empty /etc/ssl
// (and /etc/pki, where the system has one), which then holds the throwaway authority only where
// the row puts it.
TEST_F(StandinOverTls, TrustsTheRootsWhereGoFindsThem) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount a private /etc/ssl";
    if (!root_is_a_mount())
        GTEST_SKIP() << "the root is no mount of its own (a chroot): no private mounts there";
    ASSERT_TRUE(std::filesystem::is_directory("/etc/ssl"));
    const std::string unhashed = (work.path() / "roots").string();

    // Mounts the private folders, copies the authority to $1 (when set), then starts the agent.
    const std::string script = R"sh(
        mount -t tmpfs -o mode=0755 tmpfs /etc/ssl
        if [ -d /etc/pki ]; then mount -t tmpfs -o mode=0755 tmpfs /etc/pki; fi
        if [ -n "$1" ]; then mkdir -p "$(dirname "$1")"; cp "$2" "$1"; fi
        shift 2
        exec "$@"
    )sh";
    struct Case {
        const char* name;
        std::string place;     // where the authority's certificate goes
        std::string cert_dir;  // SSL_CERT_DIR
        bool trusted;
    };
    const Case cases[] = {
        {"Alpine's bundle", "/etc/ssl/cert.pem", "", true},
        {"openSUSE's bundle", "/etc/ssl/ca-bundle.pem", "", true},
        {"an unhashed file in the certificates folder", "/etc/ssl/certs/authority.pem", "", true},
        {"an unhashed file in a folder of SSL_CERT_DIR", unhashed + "/authority.pem",
         "/nonexistent:" + unhashed, true},
        {"a bundle where no one looks", "/etc/ssl/private/bundle.pem", "", false},
        {"SSL_CERT_DIR in place of the certificates folder", "/etc/ssl/certs/authority.pem",
         unhashed, false},
        {"no authority at all", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(unhashed);
        std::filesystem::create_directories(unhashed);
        RunOptions agent;
        agent.args = {"--mount",
                      "--propagation",
                      "private",
                      "--",
                      "/bin/sh",
                      "-euc",
                      script,
                      "sh",
                      c.place,
                      certificates.ca.string(),
                      DRAVEL_AGENT_PATH,
                      "init",
                      "-u",
                      "qa",
                      "-p",
                      "tls-pw",
                      "-o",
                      "acme",
                      "-pr",
                      "shop",
                      "-r",
                      "web"};
        agent.env = standin->environment();
        if (!c.cert_dir.empty())
            agent.env["SSL_CERT_DIR"] = c.cert_dir;
        RunResult result = run_process("/usr/bin/unshare", agent);
        if (c.trusted) {
            EXPECT_EQ(result.exit_status, 0) << result.err;
            EXPECT_TRUE(result.out.starts_with("Run Created:  r-")) << result.out;
        } else {
            EXPECT_EQ(result.exit_status, 1) << result.out;
            EXPECT_EQ(mask_log_prefixes(result.err)
                          .rfind("<ts> Error getting token: Post \"" + standin->base, 0),
                      0u)
                << result.err;
        }
    }
}

// The CI script that the README shows, run as a user pastes it against the stand-in: all
// reports land in one run, which is closed; with a wrong run address it stops at init and says
// why on standard error, instead of uploading into a run id made of an error text.
TEST(StandinRoundTrip, ReadmeCiScriptReportsIntoOneRunAndStopsLoudlyWhenInitFails) {
    const std::string script_path = DRAVEL_SOURCE_DIR "/examples/ci-report.sh";
    std::ifstream script_file(script_path);
    std::ifstream readme_file(DRAVEL_SOURCE_DIR "/README.md");
    const std::string script(std::istreambuf_iterator<char>(script_file), {});
    const std::string readme(std::istreambuf_iterator<char>(readme_file), {});
    ASSERT_FALSE(script.empty());
    EXPECT_NE(readme.find("```bash\n" + script + "```\n"), std::string::npos)
        << "README.md no longer shows examples/ci-report.sh as it is";

    TempDir work;
    const std::string password = "ci-" + std::to_string(::getpid());
    Standin standin(work, "ci-bot:" + password);
    ASSERT_FALSE(standin.base.empty()) << standin.process->err();
    RunOptions job;
    job.env = standin.environment();
    job.env["QUILLMOOR_PASSWORD"] = password;
    job.env["PATH"] = DRAVEL_BINARY_DIR ":/usr/bin:/bin";
    job.cwd = work.path();
    const std::vector<std::string> reports = {
        DRAVEL_SOURCE_DIR "/examples/checkout-web-failures.xml",
        DRAVEL_SOURCE_DIR "/examples/inventory-api-passing.xml"};

    // Without any report: its usage and status 2, before anything reaches the service.
    job.args = {script_path};
    RunResult no_reports = run_process("/bin/bash", job);
    EXPECT_EQ(no_reports.exit_status, 2);
    EXPECT_EQ(no_reports.out, "");
    EXPECT_EQ(no_reports.err,
              "usage: ci-report.sh RESULT_FILE... (JUnit XML reports, such as "
              "build/test-results/*.xml)\n");
    EXPECT_EQ(count_of(standin.process->out(), "POST "), 0u) << standin.process->out();

    job.args.insert(job.args.end(), reports.begin(), reports.end());
    RunResult reported = run_process("/bin/bash", job);
    EXPECT_EQ(reported.exit_status, 0) << reported.out << reported.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(reported.out, match, std::regex("Closing the run:  (r-\\S+)\n")))
        << reported.out;
    const std::string run_id = match[1].str();
    EXPECT_EQ(count_of(reported.out, "✅ Process completed!\n"), 2u) << reported.out;
    EXPECT_TRUE(standin.process->wait_for_output(
        "inventory-api-passing.xml tests=5 failures=0 errors=0 skipped=0 run=" + run_id + "\n",
        std::chrono::seconds(10)))
        << standin.process->out();
    EXPECT_EQ(count_of(standin.process->out(), "run=" + run_id + "\n"), 2u);

    job.env["QUILLMOOR_API_URL"] = "http://127.0.0.1:1";
    RunResult refused = run_process("/bin/bash", job);
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err.rfind("dravelAgent init failed: Error to send request: Post "
                                "\"http://127.0.0.1:1/orgs/acme/projects/checkout/runs\": ",
                                0),
              0u)
        << refused.err;
    EXPECT_EQ(count_of(standin.process->out(), "files/upload"), 2u) << "uploaded after init failed";

    // A wrong password: the sign-in's reason goes to standard error as a log line, and the
    // script shows it all the same.
    job.env["QUILLMOOR_API_URL"] = standin.base;
    job.env["QUILLMOOR_PASSWORD"] = "not-" + password;
    RunResult refused_sign_in = run_process("/bin/bash", job);
    EXPECT_EQ(refused_sign_in.exit_status, 1);
    EXPECT_TRUE(std::regex_search(refused_sign_in.err,
                                  std::regex("^dravelAgent init failed: [0-9/]+ [0-9:]+ Error "
                                             "getting token: request error: ")))
        << refused_sign_in.err;

    // A report the service refuses: the run is still closed, and the job fails.
    job.env["QUILLMOOR_PASSWORD"] = password;
    std::ofstream(work.path() / "not-junit.xml") << "<report/>\n";
    job.args = {script_path, (work.path() / "not-junit.xml").string(), reports[0]};
    RunResult partly = run_process("/bin/bash", job);
    EXPECT_EQ(partly.exit_status, 1) << partly.out << partly.err;
    EXPECT_EQ(count_of(partly.out, "✅ Process completed!\n"), 1u) << partly.out;
    EXPECT_TRUE(std::regex_search(partly.out, std::regex("Closing the run:  r-\\S+\n")))
        << partly.out;
}

// The README's try-out of the CI script, pasted as a user pastes it (the build, its first line,
// is this build folder): its stand-in takes a free port and a folder of its own, the script
// reports into a run, fails loudly on a wrong password or address, and wants a report.
TEST(StandinRoundTrip, ReadmeCiTryOutRunsOnAFreePortAndAFolderOfItsOwn) {
    std::ifstream readme_file(DRAVEL_SOURCE_DIR "/README.md");
    const std::string readme(std::istreambuf_iterator<char>(readme_file), {});
    const std::size_t section = readme.find("To try the script without a quillmoor service");
    ASSERT_NE(section, std::string::npos);
    // The two shell blocks that follow.
    std::string blocks[2];
    std::size_t from = section;
    for (std::string& block : blocks) {
        const std::size_t start = readme.find("```sh\n", from);
        ASSERT_NE(start, std::string::npos);
        const std::size_t end = readme.find("```\n", start + 6);
        ASSERT_NE(end, std::string::npos);
        block = readme.substr(start + 6, end - start - 6);
        from = end + 4;
    }
    const std::string build_line =
        "cmake -S . -B build -G Ninja > /dev/null && cmake --build build --target dravelAgent "
        "quillmoor-standin\n";
    ASSERT_TRUE(blocks[0].starts_with(build_line)) << blocks[0];
    const std::string pasted = blocks[0].substr(build_line.size()) + blocks[1];
    EXPECT_EQ(pasted.find("18080"), std::string::npos) << "a fixed port";

    // The top of a checkout, as far as the try-out sees it.
    TempDir work;
    std::filesystem::create_directory_symlink(DRAVEL_BINARY_DIR, work.path() / "build");
    std::filesystem::create_directory_symlink(DRAVEL_SOURCE_DIR "/examples",
                                              work.path() / "examples");
    RunOptions shell;
    shell.args = {"-c", pasted};
    shell.cwd = work.path();
    shell.env = {{"HOME", work.path().string()}, {"TMPDIR", work.path().string()}};
    shell.timeout = std::chrono::seconds(120);
    RunResult tried = run_process("/bin/bash", shell);
    EXPECT_EQ(tried.exit_status, 0) << tried.out << tried.err;
    EXPECT_TRUE(std::regex_search(tried.out, std::regex("^http://127\\.0\\.0\\.1:[0-9]+\n")))
        << tried.out;
    EXPECT_EQ(count_of(tried.out, "✅ Process completed!\n"), 3u) << tried.out;
    // The whole report, the wrong password, the wrong address, and no report at all.
    std::size_t at = 0;
    for (const char* status : {"status 0\n", "status 1\n", "status 1\n", "status 2\n"}) {
        at = tried.out.find(status, at);
        ASSERT_NE(at, std::string::npos) << status << "\n" << tried.out;
        at += std::string_view(status).size();
    }
    EXPECT_EQ(at, tried.out.size()) << tried.out;
    // The folder it made in TMPDIR is gone again: only the two links are left.
    std::size_t left = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(work.path())) {
        ++left;
    }
    EXPECT_EQ(left, 2u);
}

}  // namespace
}  // namespace testsupport
