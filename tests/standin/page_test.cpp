// The stand-in's status pages, rendered from hand-made snapshots of its store.
#include "standin/page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// 2024-05-01 12:00:00 UTC plus `offset`.
standin::Clock::time_point at(std::chrono::seconds offset) {
    // `sys_days` is midnight in UTC, so the expected texts do not depend on the machine's time
    // zone: at(3661s) has to show as 13:01:01.
    return std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 12h + offset;
}

// Ids of 34 characters, long enough to be shortened on the page to their first ten and an
// ellipsis, as in "r-01234567…". Short ids such as "r-2" are shown whole.
const std::string kLongRun = "r-0123456789abcdef0123456789abcdef";
const std::string kLongFile = "f-fedcba9876543210fedcba9876543210";

// Expects each of `parts` in `page`, in this order.
void expect_in_order(const std::string& page, const std::vector<std::string>& parts) {
    // Where the next search starts; it only moves forward.
    std::size_t from = 0;
    for (const std::string& part : parts) {
        SCOPED_TRACE(part);
        std::size_t found = page.find(part, from);
        // ASSERT returns from this helper only, so the calling test goes on with its later checks.
        // It needs the helper to return void.
        ASSERT_NE(found, std::string::npos) << page;
        // Going on behind the match keeps parts from overlapping, and a text expected twice has to
        // occur twice. Other text may stand between two parts, so whatever must be adjacent has to
        // be in one part.
        from = found + part.size();
    }
}

// Each byte of a broken sequence becomes its own U+FFFD: the overlong \xC0\xAF gives two, the
// surrogate three. A control character that is validly encoded is replaced as one character, so
// \xC2\x85 gives one. Line ends and tabs are replaced as well, but the no-break space \xC2\xA0
// stays. Text that looks escaped already is escaped again, "&amp;" becoming "&amp;amp;", so that
// the page shows exactly what was given.
TEST(StandinPageEscape, LeavesTextAsTextAndKeepsTheDocumentValidUtf8) {
    // Some inputs are split into several literals because a hex escape takes every hex digit after
    // it: "\x01b" would be one character, not \x01 and a "b".
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"results.xml", "results.xml"},
        {"<b>&\"x\".xml", "&lt;b&gt;&amp;&quot;x&quot;.xml"},
        {"it's", "it&#39;s"},
        {"&amp;", "&amp;amp;"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0"},
        {"a\x01"
         "b\x7F"
         "c\nd\te",
         "a\uFFFDb\uFFFDc\uFFFDd\uFFFDe"},
        {"\xC2\x85", "\uFFFD"},  // a C1 control
        {"a\xFF"
         "b",
         "a\uFFFDb"},                                      // never in UTF-8
        {"\xE2\x82", "\uFFFD\uFFFD"},                      // cut short
        {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong '/'
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // a surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {"\x80<", "\uFFFD&lt;"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(standin::html_escape(c.in), c.out);
    }
}

// The precision falls as the time grows: 4.917 s keeps two decimals (4.92 s), 12.34 s keeps one
// (12.3 s). From the minutes on, the smaller unit is padded to two digits: 65 s is 1 min 05 s, and
// 7380 s is 2 h and 180 s, thus 2 h 03 min.
TEST(StandinPage, ShowsRunTimesAsPeopleReadThem) {
    struct Case {
        // Microseconds. A time of 400 is not nothing and must not read as "0 ms", hence "<1 ms".
        std::uint64_t us;
        const char* text;
    } cases[] = {
        {0, "0 ms"},
        {400, "<1 ms"},
        {412'000, "412 ms"},
        {999'400, "999 ms"},
        {4'917'000, "4.92 s"},
        {12'340'000, "12.3 s"},
        {65'000'000, "1 min 05 s"},
        {7'380'000'000, "2 h 03 min"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.us);
        EXPECT_EQ(standin::duration_text(c.us), c.text);
    }
}

TEST(StandinPage, ShowsTheTotalsThenRunsAndFilesNewestFirst) {
    // The lists are filled newest first, the order the page is expected to show them in; the test
    // does not tell whether rendering would sort a list given in another order.
    standin::Snapshot snapshot;
    // The number after the creation time is the run's count of files. The braces hold tests,
    // failures, errors, skipped and time; left empty they mean zeros and no time, which the page
    // shows as a dash rather than "0 ms".
    snapshot.runs = {
        {"r-2", "acme", "app", standin::RunStatus::open, at(90s), 0, {}},
        {kLongRun, "acme", "web", standin::RunStatus::closed, at(0s), 3, {8, 1, 2, 1, 8'319'000}},
    };
    // The flag after the run's id says whether the file was processed. When it is false, the last
    // text decides what is shown: empty gives a muted "not processed", anything else is given as
    // the reason.
    snapshot.files = {
        // As the watch mode uploads: no run, and not processed (yet).
        {"f-4", "acme", "web", "cart", "watched-results.xml", "", false, {}, at(3661s), ""},
        {"f-3",
         "acme",
         "web",
         "shop",
         "broken.xml",
         kLongRun,
         false,
         {},
         at(30s),
         "not JUnit XML: root element is <report>"},
        {"f-2",
         "acme",
         "web",
         "shop",
         "second.xml",
         kLongRun,
         true,
         {3, 0, 0, 0, 412'000},
         at(20s),
         ""},
        // A file without time attributes.
        {kLongFile,
         "acme",
         "web",
         "shop",
         "first.xml",
         kLongRun,
         true,
         {5, 1, 2, 1, {}},
         at(10s),
         ""},
    };
    // The counts are set apart from the lists, because a store may have received more than a
    // snapshot lists. Here they agree, so no note about the newest ones is expected.
    snapshot.run_count = 2;
    snapshot.file_count = 4;
    // The headline's totals: 3 + 5 tests from the two processed files, of which only second.xml
    // has a time. The 412 ms differ on purpose from the closed run's 8.319 s, so a headline that
    // took its time from the runs would fail. The bar's passed tests are what remains, 8 - 1 - 2 -
    // 1 = 4.
    snapshot.totals = {8, 1, 2, 1, 412'000};
    const std::string page = standin::render_page(snapshot);

    // The address and the title carry the whole id, only the visible text is shortened. The same
    // link is expected in the table of runs and in the rows of files that belong to the run.
    const std::string long_run_link = "<a href=\"/runs/" + kLongRun + "\"><code title=\"" +
                                      kLongRun + "\">r-01234567\u2026</code></a>";
    // Literals without a comma between them join into one part and so must follow each other
    // directly on the page; a comma lets other text come between. Adding or losing a comma
    // therefore changes what is checked. A count above zero gets the class "bad" for failures and
    // errors but not for skipped tests, and a run without tests has a bar with no spans in it.
    expect_in_order(
        page,
        {
            "<p class=\"muted\">2 runs and 4 result files received",
            // The headline: the four totals, then the bar over all of them.
            // A count of one is singular. (One expected piece of several literals, as intended.)
            // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
            "<div class=\"stats\"><div class=\"stat\"><b>8</b>tests</div>"
            "<div class=\"stat bad\"><b>1</b>failure</div>"
            "<div class=\"stat bad\"><b>2</b>errors</div>"
            "<div class=\"stat\"><b>1</b>skipped</div>"
            "<div class=\"stat\"><b>412 ms</b>test time</div></div>\n",
            // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
            "<div class=\"bar wide\" role=\"img\" title=\"4 passed, 1 failed, 2 errored, 1 "
            "skipped\"",
            "<span class=\"pass\" style=\"flex: 4 0 0\"></span><span class=\"fail\" "
            "style=\"flex: 1 0 0\"></span><span class=\"error\" style=\"flex: 2 0 0\"></span>"
            "<span class=\"skip\" style=\"flex: 1 0 0\"></span></div>",
            "<h2>Runs (2)</h2>",
            // Each cell carries the label that a narrow screen shows on the row's card.
            "<table class=\"cards\">\n<tr class=\"head\"><th>Run</th>",
            "<tr><td class=\"name\" data-label=\"Run\"><a href=\"/runs/r-2\"><code "
            "title=\"r-2\">r-2</code></a></td><td data-label=\"Org / project\">acme / app</td>"
            "<td class=\"open\" data-label=\"Status\">open</td>"
            "<td data-label=\"Created (UTC)\">2024-05-01 12:01:30</td>"
            "<td class=\"n\" data-label=\"Files\">0</td>"
            "<td class=\"n\" data-label=\"Tests\">0</td>"
            "<td class=\"n\" data-label=\"Failures\">0</td>"
            "<td class=\"n\" data-label=\"Errors\">0</td>"
            "<td class=\"n\" data-label=\"Skipped\">0</td><td class=\"n\" data-label=\"Time\">"
            "<span class=\"muted\" title=\"no time in the file\">\u2013</span></td>"
            "<td data-label=\"Result\"><div class=\"bar\" role=\"img\" title=\"0 passed, 0 "
            "failed, 0 errored, 0 "
            "skipped\" aria-label=\"0 passed, 0 failed, 0 errored, 0 skipped\"></div></td>"
            "</tr>\n",
            "<tr><td class=\"name\" data-label=\"Run\">" + long_run_link +
                "</td><td data-label=\"Org / project\">acme / web</td><td data-label=\"Status\">"
                "closed</td><td data-label=\"Created (UTC)\">2024-05-01 12:00:00</td>"
                "<td class=\"n\" data-label=\"Files\">3</td>"
                "<td class=\"n\" data-label=\"Tests\">8</td>"
                "<td class=\"n bad\" data-label=\"Failures\">1</td>"
                "<td class=\"n bad\" data-label=\"Errors\">2</td>"
                "<td class=\"n\" data-label=\"Skipped\">1</td>"
                "<td class=\"n\" data-label=\"Time\">8.32 s</td><td data-label=\"Result\">"
                "<div class=\"bar\"",
            "<h2>Files (4)</h2>",
            // The name leads to the file's own page.
            "<tr><td class=\"name\" data-label=\"File\"><a href=\"/files/f-4\">"
            "watched-results.xml</a></td><td data-label=\"Id\"><code title=\"f-4\">f-4"
            "</code></td><td data-label=\"Org / project / repo\">acme / web / cart</td>"
            "<td data-label=\"Run\"><span class=\"muted\">no run</span></td>"
            "<td data-label=\"Uploaded (UTC)\">2024-05-01 13:01:01</td>"
            "<td colspan=\"6\" class=\"muted\" data-label=\"Result\">not processed</td>"
            "</tr>\n",
            "<tr><td class=\"name\" data-label=\"File\"><a href=\"/files/f-3\">broken.xml"
            "</a></td><td data-label=\"Id\"><code title=\"f-3\">f-3</code></td>"
            "<td data-label=\"Org / project / repo\">acme / web / shop</td>"
            "<td data-label=\"Run\">" +
                long_run_link +
                "</td><td data-label=\"Uploaded (UTC)\">2024-05-01 12:00:30</td>"
                "<td colspan=\"6\" data-label=\"Result\"><div class=\"why bad\">"
                "not processed: not JUnit XML: root element is &lt;report&gt;</div></td>"
                "</tr>\n",
            ">second.xml</a></td>",
            "<td class=\"n\" data-label=\"Tests\">3</td>"
            "<td class=\"n\" data-label=\"Failures\">0</td>"
            "<td class=\"n\" data-label=\"Errors\">0</td>"
            "<td class=\"n\" data-label=\"Skipped\">0</td>"
            "<td class=\"n\" data-label=\"Time\">412 ms</td><td data-label=\"Result\">"
            "<div class=\"bar\"",
            "<a href=\"/files/" + kLongFile +
                "\">first.xml</a></td><td data-label=\"Id\">"
                "<code title=\"" +
                kLongFile + "\">f-fedcba98\u2026</code></td>",
            "<td class=\"n\" data-label=\"Tests\">5</td>"
            "<td class=\"n bad\" data-label=\"Failures\">1</td>"
            "<td class=\"n bad\" data-label=\"Errors\">2</td>"
            "<td class=\"n\" data-label=\"Skipped\">1</td><td class=\"n\" data-label=\"Time\">"
            "<span class=\"muted\" title=\"no time in the file\">\u2013</span></td>",
            "</table></div>\n</body>\n</html>\n",
        });
    // Without a second argument the page does not reload itself.
    EXPECT_THAT(page, Not(HasSubstr("http-equiv=\"refresh\"")));
    EXPECT_THAT(page, Not(HasSubstr("The newest")));
}

// The note follows from comparing each count with the length of its own list: 150 runs but one
// listed gives "The newest 1.", while one file of one gives no note.
TEST(StandinPage, SaysWhenItListsOnlyTheNewest) {
    standin::Snapshot snapshot;
    snapshot.runs = {{"r-1", "a", "b", standin::RunStatus::open, at(0s), 0, {}}};
    snapshot.files = {{"f-1", "a", "b", "c", "x.xml", "", false, {}, at(0s), ""}};
    snapshot.run_count = 150;
    snapshot.file_count = 1;
    const std::string page = standin::render_page(snapshot);
    EXPECT_THAT(page, HasSubstr("<h2>Runs (150)</h2>\n<p class=\"muted\">The newest 1.</p>"));
    // The table follows the heading directly, so there is no room for a note between them.
    EXPECT_THAT(page, HasSubstr("<h2>Files (1)</h2>\n<div class=\"scroll\">"));
    // The note on runs and the watch mode stands also when runs are listed.
    EXPECT_THAT(page, HasSubstr("the watch mode uploads its files without a run"));
}

TEST(StandinPage, ShowsOutsideTextOnlyAsText) {
    // Holds a tag, an ampersand and double quotes, so it could break out of an element's text as
    // well as out of an attribute.
    const std::string hostile = "<script>&\"x\".xml";
    // The same text as it has to appear wherever it is shown whole, title attributes included.
    const std::string shown = "&lt;script&gt;&amp;&quot;x&quot;.xml";
    // As an id it is long enough to be cut short, and is cut before it is escaped.
    const std::string code = "<code title=\"" + shown + "\">&lt;script&gt;&amp;&quot;\u2026</code>";
    standin::Snapshot snapshot;
    // Every text field of the run and of the file, ids and the reason included, holds this text,
    // so a field written without escaping is caught by the two checks for absence below.
    snapshot.runs = {{hostile, hostile, hostile, standin::RunStatus::open, at(0s), 1, {}}};
    snapshot.files = {
        {hostile, hostile, hostile, hostile, hostile, hostile, false, {}, at(0s), hostile}};
    snapshot.run_count = 1;
    snapshot.file_count = 1;
    const std::string page = standin::render_page(snapshot);
    EXPECT_THAT(page, Not(HasSubstr("<script")));
    // Raw quotes around the x would show that some attribute or text was not escaped.
    EXPECT_THAT(page, Not(HasSubstr("\"x\"")));
    // In a link the id is one path segment, percent-encoded.
    const std::string link = "<a href=\"/runs/%3Cscript%3E%26%22x%22.xml\">" + code + "</a>";
    // Org and project go through the same escaping as the id, but are not shortened.
    EXPECT_THAT(page, HasSubstr("<tr><td class=\"name\" data-label=\"Run\">" + link +
                                "</td><td data-label=\"Org / project\">" + shown + " / " + shown +
                                "</td>"));
    EXPECT_THAT(page,
                HasSubstr("<tr><td class=\"name\" data-label=\"File\"><a href=\"/files/"
                          "%3Cscript%3E%26%22x%22.xml\">" +
                          shown + "</a></td><td data-label=\"Id\">" + code +
                          "</td><td data-label=\"Org / project / repo\">" + shown + " / " + shown +
                          " / " + shown + "</td><td data-label=\"Run\">" + link + "</td>"));
    // This reason does not have the usual "not JUnit XML" form and is still shown, escaped, after
    // "not processed: ".
    EXPECT_THAT(page, HasSubstr("<div class=\"why bad\">not processed: " + shown + "</div></td>"));

    // The run's page and the page for an unknown run build their own title and heading, so they
    // are checked separately. The list of cases may be empty although the run has a file.
    standin::RunView view{snapshot.runs[0], snapshot.files};
    const std::string run_page = standin::render_run_page(view, {});
    EXPECT_THAT(run_page, Not(HasSubstr("<script")));
    EXPECT_THAT(run_page, HasSubstr("<title>Run " + shown + " - quillmoor-standin</title>"));
    EXPECT_THAT(run_page, HasSubstr("<h1>Run <code>" + shown + "</code></h1>"));
    // No run is looked up here: the page repeats the id it was given, whole and escaped.
    const std::string missing = standin::render_run_not_found(hostile);
    EXPECT_THAT(missing, Not(HasSubstr("<script")));
    EXPECT_THAT(missing, HasSubstr("<h1>No run <code>" + shown + "</code></h1>"));
}

TEST(StandinPage, RunPageListsItsFilesWithTheRunsTotals) {
    // The run's record brings its own totals and its file count of 2; the files follow newest
    // first.
    standin::RunView view{
        {kLongRun, "acme", "web", standin::RunStatus::open, at(0s), 2, {5, 1, 2, 1, {}}},
        {
            {"f-2",
             "acme",
             "web",
             "shop",
             "bad.xml",
             kLongRun,
             false,
             {},
             at(20s),
             "not JUnit XML: no document element found at offset 0"},
            {"f-1",
             "acme",
             "web",
             "shop",
             "first.xml",
             kLongRun,
             true,
             {5, 1, 2, 1, {}},
             at(10s),
             ""},
        }};
    // The third argument is the number of seconds between reloads. Besides the meta element it has
    // to reach the links to the overview and to each file, as `?refresh=7`, or the reloading would
    // end with the first click.
    const std::string page = standin::render_run_page(view, {}, 7);
    expect_in_order(
        page, {
                  "<meta http-equiv=\"refresh\" content=\"7\">",
                  "<p><a href=\"/?refresh=7\">All runs and files</a></p>",
                  "<h1>Run <code>" + kLongRun + "</code></h1>",
                  // One expected piece, cut for the line length.
                  // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
                  "<p>acme / web, <span class=\"open\">open</span>, created 2024-05-01 12:00:00 "
                  "UTC.",
                  "reloads itself every 7 s.",
                  "<div class=\"stat\"><b>5</b>tests</div>",
                  "<h2>Files (2)</h2>",
                  // No run column on the run's own page.
                  "<tr class=\"head\"><th>File</th><th>Id</th><th>Org / project / repo</th>"
                  "<th>Uploaded (UTC)</th>",
                  "<tr><td class=\"name\" data-label=\"File\"><a href=\"/files/f-2?refresh=7\">"
                  "bad.xml</a></td><td data-label=\"Id\"><code title=\"f-2\">f-2</code></td>"
                  "<td data-label=\"Org / project / repo\">acme / web / shop</td>"
                  "<td data-label=\"Uploaded (UTC)\">2024-05-01 12:00:20</td>"
                  "<td colspan=\"6\" data-label=\"Result\"><div class=\"why bad\">not processed: "
                  "not JUnit XML: no document element found at offset 0</div></td></tr>\n",
                  ">first.xml</a></td>",
              });

    // Only the list is emptied, while the run's record still counts 2 files: the message depends
    // on the list.
    view.files.clear();
    EXPECT_THAT(standin::render_run_page(view, {}), HasSubstr("No files in this run yet."));
}

// The failed and errored tests of every file, under the file they are in; a page that can no
// longer change stops reloading itself and saying how.
TEST(StandinPage, RunPageListsTheFailuresOfAllItsFilesAndReloadsOnlyWhileItCanChange) {
    // Suite, class, name and outcome, then the error's type, its message, a further text left
    // empty here, and the time. Without a time, as in the next two, the heading ends right after
    // the name.
    standin::TestCase declined{"pay", "Card", "declined", standin::Outcome::failed,
                               "",    "m1",   "",         118'000};
    standin::TestCase gateway{"pay",     "Card", "gateway", standin::Outcome::errored,
                              "IOError", "m2",   "",        {}};
    standin::TestCase discount{"cart", "Cart", "discount", standin::Outcome::failed,
                               "",     "m3",   "",         {}};
    // The totals are the sums over the processed files: 1 + 7 + 5 = 13 tests, 3 failures and 1
    // error. The heading "Failed and errored tests (4)" is 3 + 1. It is not the number of cases
    // listed plus those left out, which would be 3 + 2 = 5.
    standin::RunView view{
        {"r-1", "acme", "web", standin::RunStatus::open, at(0s), 4, {13, 3, 1, 0, {}}},
        {
            {"f-4",
             "acme",
             "web",
             "shop",
             "broken.xml",
             "r-1",
             false,
             {},
             at(40s),
             "not JUnit XML: x"},
            {"f-3", "acme", "web", "shop", "gone.xml", "r-1", true, {1, 1, 0, 0, {}}, at(30s), ""},
            {"f-2", "acme", "web", "shop", "pay.xml", "r-1", true, {7, 1, 1, 0, {}}, at(20s), ""},
            {"f-1", "acme", "web", "shop", "cart.xml", "r-1", true, {5, 1, 0, 0, {}}, at(10s), ""},
        }};
    // The cases are given already cut to a limit; the page lists what it gets and does not count
    // them anew.
    standin::FileCases pay;
    pay.not_passed = {declined, gateway};
    standin::FileCases cart;
    cart.not_passed = {discount};
    // Failures beyond those listed; the page names their number and refers to the file's own page.
    cart.more_not_passed = 2;
    // Entries match `view.files` by position: broken.xml has no cases, those of gone.xml could not
    // be read, then come pay.xml and cart.xml. Reordering one list without the other would put
    // failures under the wrong file. An error in one entry is told on the page and does not keep
    // the later files from being shown.
    const std::vector<standin::CasesOrError> cases = {
        standin::FileCases{}, std::unexpected("its bytes are gone"), pay, cart};
    const std::string open_page = standin::render_run_page(view, cases, 5);
    // Each expected piece is one literal, cut for the line length.
    // NOLINTBEGIN(bugprone-suspicious-missing-comma)
    expect_in_order(
        open_page,
        {
            "<meta http-equiv=\"refresh\" content=\"5\">",
            "This page reloads itself every 5 s.",
            "<h2>Failed and errored tests (4)</h2>",
            "<p class=\"bad\">The test cases of <a href=\"/files/f-3?refresh=5\">gone.xml</a> "
            "cannot be read: its bytes are gone</p>",
            "<p class=\"group\">In <a href=\"/files/f-2?refresh=5\">pay.xml</a> <span "
            "class=\"muted time\">1 failed, 1 errored</span></p>",
            "<span class=\"bad\">Failed</span> declined <span class=\"muted time\">118 "
            "ms</span></h3>\n<p class=\"muted\">Suite pay, class Card</p>\n<p>m1</p>",
            "<span class=\"bad\">Error</span> gateway</h3>",
            "<p class=\"group\">In <a href=\"/files/f-1?refresh=5\">cart.xml</a>",
            "<span class=\"bad\">Failed</span> discount</h3>",
            "2 more are not shown; the file's page lists them.",
            "<h2>Files (4)</h2>",
        });
    // NOLINTEND(bugprone-suspicious-missing-comma)

    view.run.status = standin::RunStatus::closed;
    // Five seconds are asked for again, but the run is closed and its one unprocessed file has a
    // reason, so nothing on the page can change any more.
    const std::string done_page = standin::render_run_page(view, cases, 5);
    EXPECT_THAT(done_page, Not(HasSubstr("http-equiv=\"refresh\"")));
    EXPECT_THAT(done_page, Not(HasSubstr("reloads itself")));
    // The links keep the parameter all the same, since the page they lead to decides for itself
    // whether it reloads.
    EXPECT_THAT(done_page, HasSubstr("<a href=\"/files/f-2?refresh=5\">"));
    // A file still to be processed can change the closed run's page.
    view.files[0].error.clear();
    // Without its reason the first file counts as waiting to be processed. No interval is given
    // this time, so the reader is told to reload by hand.
    EXPECT_THAT(standin::render_run_page(view, cases), HasSubstr("Reload to see more"));
}

// A refused file's page says what was expected and what was found and shows how the file
// begins; a file not yet processed may still change.
TEST(StandinPage, FilePageOfARefusedFileSaysWhyAndShowsItsStart) {
    // The reason's fixed form, "not JUnit XML: expected ..., found ...", is taken apart: the
    // beginning becomes the heading, the other two pieces a paragraph each. Changing the wording
    // where reasons are made would lose this layout.
    standin::FileRecord file{"f-1",
                             "acme",
                             "web",
                             "shop",
                             "<b>.xml",
                             "",
                             false,
                             {},
                             at(0s),
                             "not JUnit XML: expected an XML element <testsuites> or "
                             "<testsuite>, found text that is not XML at line 1, column 1: {}"};
    // The third argument is the beginning of the file's content. Its last line end is dropped in
    // front of `</pre>`, and its markup is escaped like any other text.
    const std::string page = standin::render_file_page(file, standin::FileCases{}, "{}\n<x>\n", 5);
    EXPECT_THAT(page, HasSubstr("<title>File &lt;b&gt;.xml - quillmoor-standin</title>"));
    expect_in_order(page, {
                              "<div class=\"refused\">\n<h2>Not processed: this file is not "
                              "JUnit XML</h2>\n",
                              "<p class=\"reason\"><b>Expected:</b> an XML element "
                              "&lt;testsuites&gt; or &lt;testsuite&gt;</p>\n",
                              "<p class=\"reason\"><b>Found:</b> text that is not XML at line "
                              "1, column 1: {}</p>\n",
                              "<h2>The file begins</h2>\n<pre>{}\n&lt;x&gt;</pre>",
                          });
    // A refusal is final, so the page does not reload although five seconds were asked for.
    EXPECT_THAT(page, Not(HasSubstr("http-equiv=\"refresh\"")));
    EXPECT_THAT(page, Not(HasSubstr("reloads itself")));
    // The advice to reload by hand has to be absent too.
    EXPECT_THAT(page, Not(HasSubstr("Reload")));

    // A reason of another form is shown whole, as a sentence.
    file.error = "the stand-in cannot read its copy of the file";
    // The sentence gets its capital letter and full stop from the page. Empty content is said in
    // words instead of leaving an empty box.
    EXPECT_THAT(standin::render_file_page(file, standin::FileCases{}, ""),
                HasSubstr("<h2>Not processed</h2>\n<p class=\"reason\">The stand-in cannot read "
                          "its copy of the file.</p>\n</div>\n<h2>The file begins</h2>\n<p "
                          "class=\"muted\">The file is empty.</p>"));

    // Not processed and without a reason means still waiting, so the interval takes effect again.
    file.error.clear();
    const std::string pending = standin::render_file_page(file, standin::FileCases{}, "", 5);
    EXPECT_THAT(pending, HasSubstr("<meta http-equiv=\"refresh\" content=\"5\">"));
    EXPECT_THAT(pending, HasSubstr("Not processed (yet)."));
}

// The accepted range is 1 to 3600 seconds, both ends included. Zero, signs, units, blanks and a
// number too large for 32 bits give no value, which stands for no reloading; nothing is clamped to
// the nearest bound.
TEST(StandinPage, RefreshesItselfOnlyWhenAskedWithinBounds) {
    struct Case {
        const char* value;
        std::optional<unsigned> seconds;
    } cases[] = {
        {"5", 5u},
        {"1", 1u},
        {"3600", 3600u},
        {"0", std::nullopt},
        {"", std::nullopt},
        {"3601", std::nullopt},
        {"-5", std::nullopt},
        {"5s", std::nullopt},
        {" 5", std::nullopt},
        {"99999999999", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(standin::parse_refresh(c.value), c.seconds);
    }

    standin::Snapshot snapshot;
    snapshot.runs = {{"r-1", "a", "b", standin::RunStatus::open, at(0s), 0, {}}};
    snapshot.run_count = 1;
    // An accepted value appears three times: in the meta element, in the links and in the sentence
    // that tells the reader.
    const std::string page = standin::render_page(snapshot, 5);
    EXPECT_THAT(page, HasSubstr("<meta http-equiv=\"refresh\" content=\"5\">\n"));
    EXPECT_THAT(page, HasSubstr("<a href=\"/runs/r-1?refresh=5\">"));
    EXPECT_THAT(page, HasSubstr("This page reloads itself every 5 s."));
}

TEST(StandinPage, EmptyStoreGivesACompleteDocument) {
    const std::string page = standin::render_page({});
    // The charset stands first in the head, ahead of any text that needs it to be decoded.
    EXPECT_THAT(page, ::testing::StartsWith("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n"
                                            "<meta charset=\"utf-8\">\n"));
    EXPECT_THAT(page, HasSubstr("<p class=\"muted\">0 runs and 0 result files received"));
    // An empty list gives a sentence in place of the table. The explanation of how runs come about
    // follows it directly and is for readers who used only the watch mode and wonder why no run is
    // listed.
    EXPECT_THAT(page,
                HasSubstr("<h2>Runs (0)</h2>\n<p class=\"muted\">No runs yet.</p>\n"
                          "<p class=\"muted\">Runs are opened and closed by <code>dravelAgent "
                          "init</code> and <code>close</code>, as in a CI job; the watch mode "
                          "uploads its files without a run, so they are listed under Files "
                          "only.</p>\n"));
    EXPECT_THAT(page, HasSubstr("<h2>Files (0)</h2>\n<p class=\"muted\">No files yet.</p>\n"));
    EXPECT_THAT(page, ::testing::EndsWith("</body>\n</html>\n"));
    // The page works without scripts, so even the markup it writes itself contains no script
    // element.
    EXPECT_THAT(page, Not(HasSubstr("<script")));
}

}  // namespace
