// The stand-in's pages in a real browser (headless Chromium) after uploads through the agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::filesystem::path kChromium = "/usr/bin/chromium";

// Headless Chromium, started afresh for each page with an empty profile of its own, so no
// state or background work of one launch reaches the next.
class HeadlessChromium {
  public:
    // Keeps a path inside `work`, not the directory itself, so `work` has to outlive this object.
    explicit HeadlessChromium(const TempDir& work) : home_(work.path() / "browser") {
        std::filesystem::create_directories(home_);
    }

    /// The page's DOM once it has loaded, as the browser serialises it.
    RunResult dump_dom(const std::string& url) { return run({"--dump-dom", url}); }

    /// A picture of the page at `width` pixels wide, written to `png`. A narrow page is long:
    /// its picture is taller, so that the files' cards show too.
    RunResult screenshot(const std::string& url, int width, const std::filesystem::path& png) {
        // A width of 400 gives a window of 400 by 2400, and 1366 gives 1366 by 900.
        const int height = width < 600 ? 2400 : 900;
        return run({"--screenshot=" + png.string(),
                    "--window-size=" + std::to_string(width) + "," + std::to_string(height),
                    "--hide-scrollbars", url});
    }

  private:
    // Puts the shared switches first and the caller's action, with the address last, behind them.
    RunResult run(std::vector<std::string> action) {
        RunOptions options;
        // Chromium will not start as root with its sandbox on, and containers often have a
        // `/dev/shm` too small for it; two of the switches deal with that. The counter rises
        // before it is used, so the first launch gets profile-1 and no two launches of one object
        // share a profile.
        options.args = {
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-dev-shm-usage",
            "--user-data-dir=" + (home_ / ("profile-" + std::to_string(++launches_))).string()};
        options.args.insert(options.args.end(), action.begin(), action.end());
        // Points the browser's home at the same private folder, so files it keeps outside the
        // profile do not land in the user's own home.
        options.env = {{"HOME", home_.string()}};
        // A cold start on a busy two-core machine takes seconds; a hang is caught here.
        options.timeout = std::chrono::seconds(90);
        return run_process(kChromium, options);
    }

    std::filesystem::path home_;
    int launches_ = 0;
};

// A stand-in for one user, and the base address it announced.
struct BrowserTestStandin {
    std::unique_ptr<BackgroundProcess> process;
    // Stays empty unless the address was read from the service's output, so a test must check it
    // before building addresses from it.
    std::string base;

    BrowserTestStandin(const TempDir& work, const std::string& user) {
        RunOptions service;
        // Port 0 lets the system choose a free port, so parallel runs do not collide. The real
        // port is then known only from the line the service prints.
        service.args = {"--port", "0", "--user", user, "--data", (work.path() / "data").string()};
        process =
            std::make_unique<BackgroundProcess>(DRAVEL_BINARY_DIR "/quillmoor-standin", service);
        // On a timeout `process` is still set while `base` is empty, which lets the test print the
        // service's error output.
        if (!process->wait_for_output("listening on", std::chrono::seconds(20))) {
            return;
        }
        std::smatch match;
        // The match keeps iterators into this string, so it needs a name and must live as long as
        // `match` is used.
        std::string banner = process->out();
        if (std::regex_search(banner, match,
                              std::regex("listening on (http://127\\.0\\.0\\.1:[0-9]+)"))) {
            base = match[1].str();
        }
    }
};

void expect_png(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    // Starts as eight NUL bytes, so a missing or shorter file leaves some of them in place and
    // fails the comparison with the PNG signature.
    std::string magic(8, '\0');
    file.read(magic.data(), static_cast<std::streamsize>(magic.size()));
    EXPECT_EQ(magic, std::string("\x89PNG\r\n\x1a\n", 8)) << path;
    // A picture with a correct signature but hardly any content fails here.
    EXPECT_GT(std::filesystem::file_size(path), 5000u) << path;
}

TEST(StandinBrowser, PagesShowTheTotalsTheProcessingErrorAndTheFailedTestsAndArePictured) {
    if (!std::filesystem::exists(kChromium)) {
        GTEST_SKIP() << kChromium << " is missing: make deps installs Debian's chromium";
    }
    TempDir work;
    const std::string password = "pw-" + std::to_string(::getpid());
    // The service takes name and password joined by a colon, while the agent gets them apart, as
    // `-u` and `-p`.
    BrowserTestStandin standin(work, "qa:" + password);
    ASSERT_FALSE(standin.base.empty()) << standin.process->err();

    RunOptions agent;
    agent.env = {
        {"KEYCLOAK_TOKEN_URL", standin.base + "/realms/quillmoor/protocol/openid-connect/token"},
        {"QUILLMOOR_API_URL", standin.base},
        {"API_BASE_URL", standin.base}};
    agent.cwd = work.path();
    const std::vector<std::string> signin = {"-u",   "qa",  "-p",   password, "-o",
                                             "acme", "-pr", "shop", "-r",     "web"};
    // Each call replaces the arguments and adds the sign-in options at the end. Environment and
    // working directory are set once and kept between calls.
    auto run = [&](std::vector<std::string> args) {
        agent.args = std::move(args);
        agent.args.insert(agent.args.end(), signin.begin(), signin.end());
        return run_agent(agent);
    };
    RunResult created = run({"init"});
    ASSERT_EQ(created.exit_status, 0) << created.out << created.err;
    std::smatch match;
    // The whole output must be this one line; its first group is the run id that the uploads and
    // the run page depend on.
    ASSERT_TRUE(std::regex_match(created.out, match, std::regex("Run Created:  (\\S+)\n")))
        << created.out;
    const std::string run_id = match[1].str();

    // Two result files (13 tests: 3 failed, 1 errored, 1 skipped) and one that is not JUnit.
    std::ofstream(work.path() / "not-junit.xml") << "<report><case/></report>\n";
    for (const std::string& file :
         std::vector<std::string>{DRAVEL_SOURCE_DIR "/examples/checkout-web-failures.xml",
                                  DRAVEL_SOURCE_DIR "/examples/payments-errors-skipped.xml",
                                  (work.path() / "not-junit.xml").string()}) {
        RunResult uploaded = run({"-mode", "X", "-runId", run_id, "-file", file});
        // This is expected for the third file as well: it is sent like the others, and that it
        // could not be processed shows only on the pages.
        EXPECT_THAT(uploaded.out, HasSubstr("📂 Files sent: [")) << uploaded.err;
    }

    HeadlessChromium chromium(work);
    const std::string run_url = standin.base + "/runs/" + run_id;
    RunResult main_page = chromium.dump_dom(standin.base + "/");
    // Checked before the exit status so that a hang is reported as a hang and not as a failed
    // launch.
    ASSERT_FALSE(main_page.timed_out);
    ASSERT_EQ(main_page.exit_status, 0) << main_page.err;
    RunResult run_page = chromium.dump_dom(run_url);
    ASSERT_FALSE(run_page.timed_out);
    ASSERT_EQ(run_page.exit_status, 0) << run_page.err;

    // The counts cover both JUnit files together: 8 passed, 3 failed, 1 errored and 1 skipped make
    // 13. The refused file adds nothing to them.
    const std::string totals =
        "<div class=\"stats\"><div class=\"stat\"><b>13</b>tests</div>"
        "<div class=\"stat bad\"><b>3</b>failures</div><div class=\"stat bad\"><b>1</b>error"
        "</div><div class=\"stat\"><b>1</b>skipped</div></div>";
    // The browser escapes angle brackets when it serialises text, so the element names appear as
    // entities here.
    const std::string refused =
        "<div class=\"why bad\">not processed: not JUnit XML: root element is &lt;report&gt;, "
        "not &lt;testsuites&gt; or &lt;testsuite&gt;</div>";
    // Both pages must show the same totals, as the service holds a single run.
    for (const RunResult* page : {&main_page, &run_page}) {
        EXPECT_THAT(page->out, HasSubstr(totals)) << page->out;
        EXPECT_THAT(page->out, HasSubstr(refused)) << page->out;
        EXPECT_THAT(page->out, HasSubstr("\">checkout-web-failures.xml</a></td>"));
        EXPECT_THAT(page->out, HasSubstr("title=\"8 passed, 3 failed, 1 errored, 1 skipped\""));
        EXPECT_THAT(page->out, Not(HasSubstr("<script")));
    }
    EXPECT_THAT(main_page.out, HasSubstr("<h2>Runs (1)</h2>"));
    EXPECT_THAT(main_page.out, HasSubstr("<a href=\"/runs/" + run_id + "\">"));
    EXPECT_THAT(run_page.out, HasSubstr("<h1>Run <code>" + run_id + "</code></h1>"));

    // Each file's name leads to its own page, which lists the failed and errored tests.
    std::smatch file_link;
    // The file's id is made by the service and not known beforehand, so it is taken from the link
    // around the file's name. The match points into `main_page.out`, which must stay unchanged
    // until the address is built.
    ASSERT_TRUE(std::regex_search(
        main_page.out, file_link,
        std::regex("<a href=\"(/files/f-[0-9a-f]+)\">payments-errors-skipped\\.xml</a>")))
        << main_page.out;
    const std::string file_url = standin.base + file_link[1].str();
    RunResult file_page = chromium.dump_dom(file_url);
    ASSERT_FALSE(file_page.timed_out);
    ASSERT_EQ(file_page.exit_status, 0) << file_page.err;
    EXPECT_THAT(file_page.out, HasSubstr("<h1>payments-errors-skipped.xml</h1>"));
    // Two of the four failed or errored tests belong to this file: the assertion failure and the
    // refused connection checked below.
    EXPECT_THAT(file_page.out, HasSubstr("<h2>Failed and errored tests (2)</h2>"));
    EXPECT_THAT(file_page.out, HasSubstr("Suite com.acme.payments.CardAuthorizationTest"));
    EXPECT_THAT(file_page.out,
                HasSubstr("<code>org.opentest4j.AssertionFailedError</code>: expected: "
                          "&lt;DECLINED&gt; but was: &lt;APPROVED&gt;</p>"));
    EXPECT_THAT(file_page.out, HasSubstr("<pre>java.net.ConnectException: Connection refused"));
    EXPECT_THAT(file_page.out, Not(HasSubstr("<script")));

    // Kept in the build folder for a person to look at.
    const std::filesystem::path pictures = DRAVEL_BINARY_DIR;
    // Three pages at two widths each; the narrow ones get the tall window from `screenshot`.
    struct Shot {
        std::string url;
        int width;
        std::string name;
    } shots[] = {
        {standin.base + "/", 1366, "standin-page-1366.png"},
        {standin.base + "/", 400, "standin-page-400.png"},
        {run_url, 1366, "standin-run-page-1366.png"},
        {run_url, 400, "standin-run-page-400.png"},
        {file_url, 1366, "standin-file-page-1366.png"},
        {file_url, 400, "standin-file-page-400.png"},
    };
    for (const Shot& shot : shots) {
        SCOPED_TRACE(shot.name);
        // Without this, a picture left by an earlier run could pass `expect_png` although the
        // browser wrote nothing. Removing a file that is not there is no error.
        std::filesystem::remove(pictures / shot.name);
        RunResult taken = chromium.screenshot(shot.url, shot.width, pictures / shot.name);
        // A hang ends the test here, as each further picture could take the full 90 seconds as
        // well. A bad exit status is noted and the next picture is still tried.
        ASSERT_FALSE(taken.timed_out);
        EXPECT_EQ(taken.exit_status, 0) << taken.err;
        expect_png(pictures / shot.name);
    }
}

}  // namespace
}  // namespace testsupport
