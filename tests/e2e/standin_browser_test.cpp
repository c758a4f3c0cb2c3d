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
    // `work` must outlive this object's launches, because the browser's home and its profiles are
    // folders inside it.
    explicit HeadlessChromium(const TempDir& work) : home_(work.path() / "browser") {
        std::filesystem::create_directories(home_);
    }

    /// The page's DOM once it has loaded, as the browser serialises it.
    RunResult dump_dom(const std::string& url) { return run({"--dump-dom", url}); }

    /// A picture of the page at `width` by `height` pixels, written to `png`.
    RunResult screenshot(const std::string& url, int width, int height,
                         const std::filesystem::path& png) {
        // The picture covers just the window, not the whole page, so the caller must pass a height
        // that fits the page. Hidden scrollbars keep a bar from taking up part of the width.
        return run({"--screenshot=" + png.string(),
                    "--window-size=" + std::to_string(width) + "," + std::to_string(height),
                    "--hide-scrollbars", url});
    }

  private:
    // Both kinds of launch go through here, so they share the same switches and time limit;
    // `action` holds what differs, with the address last.
    RunResult run(std::vector<std::string> action) {
        RunOptions options;
        // The counter is raised before it is used, so the first launch gets profile-1 and the next
        // profile-2. `--disable-dev-shm-usage` makes Chromium keep its shared memory in a
        // temporary folder instead of /dev/shm, which is often small in containers.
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
        // Files that Chromium puts under the home folder land in the test's own folder rather than
        // the user's.
        options.env = {{"HOME", home_.string()}};
        // A cold start on a busy two-core machine takes seconds; a hang is caught here.
        options.timeout = std::chrono::seconds(90);
        return run_process(kChromium, options);
    }

    std::filesystem::path home_;
    // Counts launches by this object; reusing a number would hand a launch the profile of an
    // earlier one.
    int launches_ = 0;
};

// A stand-in for one user, and the base address it announced.
struct BrowserTestStandin {
    std::unique_ptr<BackgroundProcess> process;
    std::string base;

    // Failure is not thrown: if the announcement does not come within 20 seconds or has no
    // matching address, `base` stays empty. The caller must check it before building addresses
    // from it. `process` is set either way, so its error output can still be read.
    BrowserTestStandin(const TempDir& work, const std::string& user) {
        RunOptions service;
        // Port 0 lets the system pick a free port, so test runs side by side do not collide; the
        // real number is known only from the announcement.
        service.args = {"--port", "0", "--user", user, "--data", (work.path() / "data").string()};
        process =
            std::make_unique<BackgroundProcess>(DRAVEL_BINARY_DIR "/quillmoor-standin", service);
        if (!process->wait_for_output("listening on", std::chrono::seconds(20))) {
            return;
        }
        std::smatch match;
        // A named copy is needed because the match keeps iterators into the string it searched,
        // and `base` is taken from them afterwards.
        std::string banner = process->out();
        if (std::regex_search(banner, match,
                              std::regex("listening on (http://127\\.0\\.0\\.1:[0-9]+)"))) {
            base = match[1].str();
        }
    }
};

// Uses non-fatal checks, so one bad picture does not stop the remaining ones from being taken.
void expect_png(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    // Starts as eight zero bytes, so a file too short to fill it cannot match the PNG signature.
    std::string magic(8, '\0');
    file.read(magic.data(), static_cast<std::streamsize>(magic.size()));
    EXPECT_EQ(magic, std::string("\x89PNG\r\n\x1a\n", 8)) << path;
    EXPECT_GT(std::filesystem::file_size(path), 5000u) << path;
}

// Whether Chromium loaded the page whose DOM it dumped.
::testing::AssertionResult loaded(const RunResult& page) {
    // Chromium's error output goes into the failure message, since a bare true or false would not
    // tell why the page did not load.
    if (page.timed_out || page.exit_status != 0) {
        return ::testing::AssertionFailure() << "chromium: status " << page.exit_status
                                             << (page.timed_out ? ", timed out" : "") << "\n"
                                             << page.err;
    }
    return ::testing::AssertionSuccess();
}

TEST(StandinBrowser, PagesShowTotalsTimesFailedSkippedAndRefusedFilesAndArePictured) {
    if (!std::filesystem::exists(kChromium)) {
        // Skipping leaves the test body here, before a folder or process has been made.
        GTEST_SKIP() << kChromium << " is missing: make deps installs Debian's chromium";
    }
    TempDir work;
    const std::string password = "pw-" + std::to_string(::getpid());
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
    // Replaces the arguments on every call, then appends the sign-in, so nothing is left over from
    // the previous command. For example, `run({"init"})` runs `init -u qa -p ... -r web`.
    auto run = [&](std::vector<std::string> args) {
        agent.args = std::move(args);
        agent.args.insert(agent.args.end(), signin.begin(), signin.end());
        return run_agent(agent);
    };
    RunResult created = run({"init"});
    ASSERT_EQ(created.exit_status, 0) << created.out << created.err;
    std::smatch match;
    // The whole output has to match, so an extra line printed by `init` fails the test too.
    ASSERT_TRUE(std::regex_match(created.out, match, std::regex("Run Created:  (\\S+)\n")))
        << created.out;
    // Copied out as a string; the uploads, the close command and the page addresses all need this
    // id.
    const std::string run_id = match[1].str();

    // Two result files (13 tests: 3 failed, 1 errored, 1 skipped; 4.917 s and 3.402 s) and a
    // coverage report, which is XML but not JUnit.
    std::ofstream(work.path() / "coverage-report.xml")
        << "<?xml version=\"1.0\"?>\n<report name=\"coverage\">\n  <package name=\"cart\"/>\n"
           "</report>\n";
    for (const std::string& file :
         std::vector<std::string>{DRAVEL_SOURCE_DIR "/examples/checkout-web-failures.xml",
                                  DRAVEL_SOURCE_DIR "/examples/payments-errors-skipped.xml",
                                  (work.path() / "coverage-report.xml").string()}) {
        RunResult uploaded = run({"-mode", "X", "-runId", run_id, "-file", file});
        EXPECT_THAT(uploaded.out, HasSubstr("📂 Files sent: [")) << uploaded.err;
    }
    // Closing comes after the last upload and before the pages are dumped, because the run page is
    // expected to have dropped its reload notice.
    RunResult closed = run({"close", "-runId", run_id});
    ASSERT_EQ(closed.exit_status, 0) << closed.out << closed.err;

    HeadlessChromium chromium(work);
    const std::string run_url = standin.base + "/runs/" + run_id;
    RunResult main_page = chromium.dump_dom(standin.base + "/");
    ASSERT_TRUE(loaded(main_page));
    RunResult run_page = chromium.dump_dom(run_url);
    ASSERT_TRUE(loaded(run_page));

    // The time is 4.917 + 3.402 = 8.319, shown as 8.32 s. The refused report adds nothing to any
    // total. Matching the block as one string also fixes the order of the figures and which ones
    // are marked bad.
    const std::string totals =
        "<div class=\"stats\"><div class=\"stat\"><b>13</b>tests</div>"
        "<div class=\"stat bad\"><b>3</b>failures</div><div class=\"stat bad\"><b>1</b>error"
        "</div><div class=\"stat\"><b>1</b>skipped</div><div class=\"stat\"><b>8.32 s</b>test "
        "time</div></div>";
    // The angle brackets are expected as entities, which shows that element names from the file
    // reach the page as text and not as markup.
    const std::string refused =
        "<div class=\"why bad\">not processed: not JUnit XML: root element is &lt;report&gt;, "
        "not &lt;testsuites&gt; or &lt;testsuite&gt;</div>";
    for (const RunResult* page : {&main_page, &run_page}) {
        EXPECT_THAT(page->out, HasSubstr(totals)) << page->out;
        EXPECT_THAT(page->out, HasSubstr(refused)) << page->out;
        EXPECT_THAT(page->out, HasSubstr("\">checkout-web-failures.xml</a></td>"));
        // Passed is what remains of the 13 tests: 13 - 3 - 1 - 1 = 8.
        EXPECT_THAT(page->out, HasSubstr("title=\"8 passed, 3 failed, 1 errored, 1 skipped\""));
        // Each file's time, from its root's time attribute.
        EXPECT_THAT(page->out, HasSubstr("<td class=\"n\" data-label=\"Time\">4.92 s</td>"));
        EXPECT_THAT(page->out, HasSubstr("<td class=\"n\" data-label=\"Time\">3.40 s</td>"));
        EXPECT_THAT(page->out, Not(HasSubstr("<script")));
    }
    EXPECT_THAT(main_page.out, HasSubstr("<title>Runs and files - quillmoor-standin</title>"));
    EXPECT_THAT(main_page.out, HasSubstr("<h2>Runs (1)</h2>"));
    EXPECT_THAT(main_page.out, HasSubstr("<a href=\"/runs/" + run_id + "\">"));
    // The run's time is the sum of its files'.
    EXPECT_THAT(main_page.out, HasSubstr("<td class=\"n\" data-label=\"Time\">8.32 s</td>"));
    // The main page keeps this notice although its one run is closed; the run page must not have
    // it.
    EXPECT_THAT(main_page.out, HasSubstr("Reload to see more"));

    // The run's page lists the failed and errored tests of both its files, each under its
    // file, with its time; the run is closed and its files done, so it no longer changes.
    EXPECT_THAT(run_page.out, HasSubstr("<title>Run " + run_id + " - quillmoor-standin</title>"));
    EXPECT_THAT(run_page.out, HasSubstr("<h1>Run <code>" + run_id + "</code></h1>"));
    EXPECT_THAT(run_page.out, Not(HasSubstr("Reload to see more")));
    // The 4 is three failures plus one error. The position found is where the ordered search below
    // begins, so the same file names higher up on the page cannot satisfy it.
    std::size_t from = run_page.out.find("<h2>Failed and errored tests (4)</h2>");
    ASSERT_NE(from, std::string::npos) << run_page.out;
    for (const std::string& part : {
             std::string("\">payments-errors-skipped.xml</a> <span class=\"muted time\">1 "
                         "failed, 1 errored</span></p>"),
             std::string("<span class=\"bad\">Failed</span> declinesExpiredCard() <span "
                         "class=\"muted time\">118 ms</span></h3>"),
             std::string("<span class=\"bad\">Error</span> retriesOnGatewayTimeout() <span "
                         "class=\"muted time\">2.50 s</span></h3>"),
             std::string("\">checkout-web-failures.xml</a> <span class=\"muted time\">2 "
                         "failed</span></p>"),
             std::string("<span class=\"bad\">Failed</span> "
                         "test_discount_code_applies_ten_percent <span class=\"muted time\">921 "
                         "ms</span></h3>"),
             std::string("Suite pytest, class tests.test_cart</p>"),
             std::string("<span class=\"bad\">Failed</span> "
                         "test_shipping_cost_for_remote_postcode <span class=\"muted time\">1.80 "
                         "s</span></h3>"),
             std::string("<h2>Files (3)</h2>"),
         }) {
        std::size_t found = run_page.out.find(part, from);
        ASSERT_NE(found, std::string::npos) << part << "\n" << run_page.out;
        // Moving past the match makes the next part appear later on the page, so the loop checks
        // order as well as presence. The payments file is thus expected before the checkout file,
        // though it was uploaded second.
        from = found + part.size();
    }

    // Each file's name leads to its own page: its failed and errored tests, its skipped one
    // with the reason, and every test with its time.
    auto file_url = [&](const std::string& name) {
        // The lookup reads the main page's DOM dumped earlier, so the file must already be listed
        // there. A name without a link records a failure and yields just the base address.
        std::smatch link;
        // An unescaped dot in a pattern matches any character; `coverage-report.xml` becomes
        // `coverage-report\.xml`.
        const std::string escaped = std::regex_replace(name, std::regex("\\."), "\\.");
        EXPECT_TRUE(
            std::regex_search(main_page.out, link,
                              std::regex("<a href=\"(/files/f-[0-9a-f]+)\">" + escaped + "</a>")))
            << name;
        return standin.base + link[1].str();
    };
    const std::string payments_url = file_url("payments-errors-skipped.xml");
    RunResult file_page = chromium.dump_dom(payments_url);
    ASSERT_TRUE(loaded(file_page));
    EXPECT_THAT(file_page.out,
                HasSubstr("<title>File payments-errors-skipped.xml - quillmoor-standin</title>"));
    EXPECT_THAT(file_page.out, HasSubstr("<h1>payments-errors-skipped.xml</h1>"));
    EXPECT_THAT(file_page.out, HasSubstr("<b>3.40 s</b>test time"));
    // Counts here are for this file alone: one failed and one errored, against four for the whole
    // run.
    EXPECT_THAT(file_page.out, HasSubstr("<h2>Failed and errored tests (2)</h2>"));
    EXPECT_THAT(file_page.out, HasSubstr("Suite com.acme.payments.CardAuthorizationTest"));
    EXPECT_THAT(file_page.out,
                HasSubstr("<code>org.opentest4j.AssertionFailedError</code>: expected: "
                          "&lt;DECLINED&gt; but was: &lt;APPROVED&gt;</p>"));
    EXPECT_THAT(file_page.out, HasSubstr("<pre>java.net.ConnectException: Connection refused"));
    EXPECT_THAT(file_page.out,
                HasSubstr("<h2>Skipped tests (1)</h2>\n<div class=\"case skip-case\">\n<h3><span "
                          "class=\"o-skip\">Skipped</span> refundsInForeignCurrency() <span "
                          "class=\"muted time\">0 ms</span></h3>\n<p class=\"muted\">Suite "
                          "com.acme.payments.RefundTest</p>\n"
                          "<p>currency conversion service is not available in the sandbox</p>"));
    // Failed, errored and skipped tests are in this count too, so the other file accounts for the
    // remaining 6 of the 13.
    EXPECT_THAT(file_page.out, HasSubstr("<h2>All tests (7)</h2>"));
    EXPECT_THAT(file_page.out,
                HasSubstr("<td class=\"name\" data-label=\"Test\">refundsFullAmount()</td><td "
                          "data-label=\"Class\">com.acme.payments.RefundTest</td><td "
                          "data-label=\"Result\"><span class=\"o-pass\">passed</span></td><td "
                          "class=\"n\" data-label=\"Time\">241 ms</td>"));
    EXPECT_THAT(file_page.out, Not(HasSubstr("Reload to see more")));
    EXPECT_THAT(file_page.out, Not(HasSubstr("<script")));

    // The refused file's page says what was expected and what was found, and shows the
    // file's first lines.
    const std::string refused_url = file_url("coverage-report.xml");
    RunResult refused_page = chromium.dump_dom(refused_url);
    ASSERT_TRUE(loaded(refused_page));
    EXPECT_THAT(refused_page.out,
                HasSubstr("<h2>Not processed: this file is not JUnit XML</h2>\n<p "
                          "class=\"reason\"><b>Expected:</b> the root element &lt;testsuites&gt; "
                          "or &lt;testsuite&gt;</p>\n<p class=\"reason\"><b>Found:</b> the root "
                          "element &lt;report&gt;</p>"));
    // The quotes stay plain while the angle brackets become entities, because that is how a
    // browser serialises text inside an element.
    EXPECT_THAT(refused_page.out,
                HasSubstr("<h2>The file begins</h2>\n<pre>&lt;?xml version=\"1.0\"?&gt;\n"
                          "&lt;report name=\"coverage\"&gt;\n"));
    EXPECT_THAT(refused_page.out, Not(HasSubstr("Reload to see more")));

    // Kept in the build folder for a person to look at.
    const std::filesystem::path pictures = DRAVEL_BINARY_DIR;
    // Each tall enough for the whole page; a narrow page is long, since its tables' rows
    // become cards.
    struct Shot {
        std::string url;
        std::string name;
        // Heights go with the widths 1366 and 400 used below; a page that grows past its height is
        // cut off in the picture without failing the test.
        int wide_height;
        int narrow_height;
    } shots[] = {
        {standin.base + "/", "standin-page", 1000, 2500},
        {run_url, "standin-run-page", 1500, 4200},
        {payments_url, "standin-file-page", 1900, 3800},
        {refused_url, "standin-refused-file-page", 600, 1100},
    };
    for (const Shot& shot : shots) {
        for (int width : {1366, 400}) {
            const int height = width == 400 ? shot.narrow_height : shot.wide_height;
            const std::string name = shot.name + "-" + std::to_string(width) + ".png";
            SCOPED_TRACE(name);
            // A picture left by an earlier test run would otherwise pass the checks even if
            // Chromium wrote nothing this time.
            std::filesystem::remove(pictures / name);
            RunResult taken = chromium.screenshot(shot.url, width, height, pictures / name);
            ASSERT_FALSE(taken.timed_out);
            EXPECT_EQ(taken.exit_status, 0) << taken.err;
            expect_png(pictures / name);
        }
    }
}

}  // namespace
}  // namespace testsupport
