// The stand-in's status page, rendered from hand-made snapshots of its store.
#include "standin/page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// 2024-05-01 12:00:00 UTC plus `offset`.
standin::Clock::time_point at(std::chrono::seconds offset) {
    return std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 12h + offset;
}

TEST(StandinPageEscape, LeavesTextAsTextAndKeepsTheDocumentValidUtf8) {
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

TEST(StandinPage, ListsRunsAndFilesNewestFirstWithTheirTotals) {
    standin::Snapshot snapshot;
    snapshot.runs = {
        {"r-1", "acme", "web", standin::RunStatus::closed, at(0s), 2},
        {"r-2", "acme", "app", standin::RunStatus::open, at(90s), 0},
    };
    snapshot.files = {
        {"f-1", "acme", "web", "shop", "first.xml", "r-1", true, {5, 1, 2, 1}, at(10s)},
        {"f-2", "acme", "web", "shop", "second.xml", "r-1", true, {3, 0, 0, 0}, at(20s)},
        // As the watch mode uploads: no run, and not processed (yet).
        {"f-3", "acme", "web", "cart", "watched.xml", "", false, {}, at(3661s)},
    };
    const std::string page = standin::render_page(snapshot);

    const std::string rows[] = {
        "<tr><td><code>r-2</code></td><td>acme / app</td><td class=\"open\">open</td>"
        "<td>2024-05-01 12:01:30</td><td class=\"n\">0</td></tr>\n",
        "<tr><td><code>r-1</code></td><td>acme / web</td><td>closed</td>"
        "<td>2024-05-01 12:00:00</td><td class=\"n\">2</td></tr>\n",
        "<tr><td>watched.xml</td><td><code>f-3</code></td><td>acme / web / cart</td>"
        "<td><span class=\"muted\">no run</span></td><td>2024-05-01 13:01:01</td>"
        "<td class=\"muted\">no</td><td colspan=\"4\"></td></tr>\n",
        "<tr><td>second.xml</td><td><code>f-2</code></td><td>acme / web / shop</td>"
        "<td><code>r-1</code></td><td>2024-05-01 12:00:20</td><td>yes</td><td class=\"n\">3</td>"
        "<td class=\"n\">0</td><td class=\"n\">0</td><td class=\"n\">0</td></tr>\n",
        "<tr><td>first.xml</td><td><code>f-1</code></td><td>acme / web / shop</td>"
        "<td><code>r-1</code></td><td>2024-05-01 12:00:10</td><td>yes</td><td class=\"n\">5</td>"
        "<td class=\"n bad\">1</td><td class=\"n bad\">2</td><td class=\"n\">1</td></tr>\n",
    };
    std::size_t previous = 0;
    for (const std::string& row : rows) {
        SCOPED_TRACE(row);
        std::size_t found = page.find(row);
        ASSERT_NE(found, std::string::npos) << page;
        EXPECT_GT(found, previous) << "out of order";
        previous = found;
    }
    EXPECT_THAT(page, HasSubstr("<h2>Runs (2)</h2>"));
    EXPECT_THAT(page, HasSubstr("<h2>Files (3)</h2>"));
    EXPECT_THAT(page, Not(HasSubstr("No runs yet")));
}

TEST(StandinPage, ShowsOutsideTextOnlyAsText) {
    const std::string hostile = "<b>&\"x\".xml";
    const std::string shown = "&lt;b&gt;&amp;&quot;x&quot;.xml";
    standin::Snapshot snapshot;
    snapshot.runs = {{hostile, hostile, hostile, standin::RunStatus::open, at(0s), 1}};
    snapshot.files = {
        {hostile, hostile, hostile, hostile, hostile, hostile, true, {1, 0, 0, 0}, at(0s)}};
    const std::string page = standin::render_page(snapshot);
    EXPECT_THAT(page, Not(HasSubstr("<b>")));
    EXPECT_THAT(page, Not(HasSubstr("\"x\"")));
    EXPECT_THAT(page, HasSubstr("<tr><td>" + shown + "</td><td><code>" + shown +
                                "</code></td><td>" + shown + " / " + shown + " / " + shown +
                                "</td><td><code>" + shown + "</code></td>"));
    EXPECT_THAT(page, HasSubstr("<tr><td><code>" + shown + "</code></td><td>" + shown + " / " +
                                shown + "</td>"));
}

TEST(StandinPage, EmptyStoreGivesACompleteDocument) {
    const std::string page = standin::render_page({});
    EXPECT_THAT(page, ::testing::StartsWith("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n"
                                            "<meta charset=\"utf-8\">\n"));
    EXPECT_THAT(page, HasSubstr("<h2>Runs (0)</h2>\n<p class=\"muted\">No runs yet.</p>\n"));
    EXPECT_THAT(page, HasSubstr("<h2>Files (0)</h2>\n<p class=\"muted\">No files yet.</p>\n"));
    EXPECT_THAT(page, ::testing::EndsWith("</body>\n</html>\n"));
    EXPECT_THAT(page, Not(HasSubstr("<script")));
}

}  // namespace
