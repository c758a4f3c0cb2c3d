// The stand-in's read-only status pages for people: the runs and files it has received.
#include "page.h"

#include <time.h>

#include <charconv>
#include <cstdint>
#include <cstdio>

namespace standin {

namespace {

// Builds complete HTML pages as strings from records handed in by the caller; it reads no files
// and keeps no state between calls. Each page starts with head, which leaves the body open, gets
// its sections appended in reading order, and ends with kTail. Text from records goes through
// html_escape once, at the point where it enters the markup, while helpers such as cell take
// finished HTML and insert it as it stands. The optional refresh interval is passed down to the
// links so that it survives navigation. The render functions are the entry points, and the small
// helpers below them make cells, links, bars and totals.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Kept inline so that each page is one self-contained reply; the pages' security policy
// allows inline style and nothing else. On a wide screen the tables are tables; on a narrow one
// each row becomes a card of its own, one labelled line per cell (the label comes from the
// cell's data-label), so that a file's name, its result and why it was refused all show
// without scrolling sideways.
constexpr std::string_view kStyle = R"(<style>
body { font-family: system-ui, sans-serif; margin: 0; padding: 1rem 1.25rem 2rem;
       color: #1d1d1f; background: #fff; line-height: 1.4; }
h1 { font-size: 1.45rem; margin: 0 0 0.25rem; overflow-wrap: anywhere; }
h2 { font-size: 1.1rem; margin: 1.75rem 0 0.5rem; }
a { color: #0b57d0; }
p { margin: 0.25rem 0; }
.muted { color: #6b6b70; }
.stats { display: flex; flex-wrap: wrap; gap: 0.6rem; margin: 1rem 0 0.6rem; }
.stat { border: 1px solid #dcdce0; border-radius: 6px; padding: 0.4rem 0.9rem; min-width: 5.5rem; }
.stat b { display: block; font-size: 1.6rem; font-variant-numeric: tabular-nums; }
.stat.bad b { color: #b00020; }
.scroll { overflow-x: auto; max-width: 100%; border: 1px solid #e3e3e6; border-radius: 6px; }
table { border-collapse: collapse; width: 100%; }
th, td { padding: 0.35rem 0.5rem; text-align: left; white-space: nowrap; vertical-align: middle;
         border-bottom: 1px solid #ececef; }
tr:last-child td { border-bottom: none; }
th { background: #f4f4f6; font-weight: 600; }
.n { text-align: right; font-variant-numeric: tabular-nums; }
.why { white-space: normal; min-width: 14rem; max-width: 24rem; overflow-wrap: anywhere; }
code { white-space: nowrap; }
h1 code { white-space: normal; }
.bad { color: #b00020; font-weight: 600; }
.open { color: #0a6b2d; }
.bar { display: flex; width: 7rem; height: 0.75rem; border-radius: 3px; overflow: hidden;
       background: #e4e4e7; }
.bar.wide { width: 100%; max-width: 48rem; height: 1rem; }
.pass { background: #2e7d32; }
.fail { background: #c62828; }
.error { background: #ef6c00; }
.skip { background: #9e9ea6; }
.legend { display: flex; flex-wrap: wrap; gap: 0.3rem 1rem; margin: 0.4rem 0 0; }
.case { border: 1px solid #e3e3e6; border-left: 4px solid #c62828; border-radius: 6px;
        padding: 0.5rem 0.75rem; margin: 0 0 0.75rem; }
.case.errored { border-left-color: #ef6c00; }
.case h3 { font-size: 1rem; margin: 0 0 0.2rem; overflow-wrap: anywhere; }
.case p { overflow-wrap: anywhere; }
pre { white-space: pre-wrap; overflow-wrap: anywhere; background: #f6f6f8; border-radius: 4px;
      padding: 0.4rem 0.6rem; margin: 0.4rem 0 0; font-size: 0.85rem; }
@media (max-width: 40rem) {
  .scroll { overflow-x: visible; border: none; }
  table.cards, table.cards tbody, table.cards tr, table.cards td { display: block; }
  table.cards tr.head { display: none; }
  table.cards tr { border: 1px solid #dcdce0; border-radius: 6px; margin: 0 0 0.6rem;
                   padding: 0.3rem 0.6rem; }
  table.cards td { display: flex; gap: 0.6rem; align-items: center; padding: 0.12rem 0;
                   border: none; white-space: normal; overflow-wrap: anywhere; text-align: left; }
  table.cards td::before { content: attr(data-label); flex: 0 0 5.5rem; color: #6b6b70; }
  table.cards td.name { font-weight: 600; }
  table.cards code { white-space: normal; }
  table.cards .why { min-width: 0; max-width: none; }
}
@media (max-width: 30rem) {
  body { padding: 0.75rem 0.75rem 1.5rem; }
  .stats { gap: 0.4rem; }
  .stat { flex: 1 1 0; min-width: 0; padding: 0.3rem 0.5rem; }
  .stat b { font-size: 1.3rem; }
  h1 code { font-size: 0.75em; }
}
.key { display: inline-block; width: 0.7rem; height: 0.7rem; border-radius: 2px;
       margin-right: 0.3rem; vertical-align: -0.05rem; }
</style>
)";

// Closes the body and html elements that head leaves open, so every page has to append it last,
// including on an early return.
constexpr std::string_view kTail = "</body>\n</html>\n";

// The length of the well-formed UTF-8 sequence that `text` starts with, 0 when it starts with
// a byte that is not part of one (RFC 3629: no overlong forms, surrogates or code points past
// U+10FFFF).
std::size_t utf8_sequence_length(std::string_view text) {
    // Through unsigned char, because plain char may be signed and bytes from 0x80 up would then
    // compare as negative numbers.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // The caller must pass a non-empty text: the first byte is read without a size check.
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    // The range allowed for the second byte. Four lead bytes narrow it below; any later byte may
    // use the full 0x80 to 0xBF.
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3;
        // With E0, a second byte below A0 would encode a code point that fits in two bytes. E0 80
        // 80, for example, is an overlong form of U+0000 and is refused.
        second_low = 0xA0;
    } else if (lead == 0xED) {
        length = 3;
        // ED A0 80 would be U+D800, the first surrogate, so the second byte has to stop at 9F.
        second_high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        length = 3;
    } else if (lead == 0xF0) {
        length = 4;
        // F0 with a second byte below 90 would encode a code point under U+10000, which three
        // bytes can hold.
        second_low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        length = 4;
    } else if (lead == 0xF4) {
        length = 4;
        // F4 8F BF BF is U+10FFFF, the last code point; F4 90 would already be past it.
        second_high = 0x8F;
    } else {
        // Reached by stray continuation bytes (80 to BF), by C0 and C1, which could only start
        // overlong forms, and by F5 to FF, which would exceed the last code point.
        return 0;
    }
    // The size test has to come first: length is at least 2 here, so passing it makes byte(1) and
    // the loop's later reads stay inside the text. A sequence cut off at the end of the text
    // counts as malformed.
    if (text.size() < length || byte(1) < second_low || byte(1) > second_high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

// C0 and C1 control characters and DEL: not allowed as text in an HTML document.
bool is_control(std::string_view sequence) {
    // Expects one whole sequence that utf8_sequence_length has accepted. Tab, line feed and
    // carriage return count as controls too, which is why first_lines keeps them away from
    // html_escape.
    auto lead = static_cast<unsigned char>(sequence[0]);
    if (sequence.size() == 1) {
        return lead < 0x20 || lead == 0x7F;
    }
    // U+0080 to U+009F are encoded as C2 80 to C2 9F. The second byte of an accepted sequence is
    // at least 80, so only the upper end needs a test; C2 A0, the no-break space, is not a
    // control.
    return lead == 0xC2 && static_cast<unsigned char>(sequence[1]) <= 0x9F;
}

// Uses gmtime_r, which fills the local struct instead of a shared static one, so pages can be
// rendered on several threads at once. A time whose year cannot be represented gives "?" instead
// of failing the page. The result holds no character that needs escaping in HTML.
std::string utc_time(Clock::time_point when) {
    const time_t seconds = Clock::to_time_t(when);
    struct tm parts {};
    char text[32];
    if (gmtime_r(&seconds, &parts) == nullptr ||
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0) {
        return "?";
    }
    return text;
}

// Takes the title as raw text and escapes it itself, so callers must not pass it escaped already.
// With a refresh of 5 the page gets a meta element that makes the browser reload it every 5
// seconds; without one it stays as loaded.
std::string head(std::string_view title, std::optional<unsigned> refresh) {
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    if (refresh) {
        page += "<meta http-equiv=\"refresh\" content=\"" + std::to_string(*refresh) + "\">\n";
    }
    page += "<title>" + html_escape(title) + "</title>\n";
    page += kStyle;
    page += "</head>\n<body>\n";
    return page;
}

// A link's query: the page it leads to reloads itself as this one does.
std::string query(std::optional<unsigned> refresh) {
    // Gives "?refresh=5" for 5 and an empty string for no refresh. The question mark is included,
    // so callers append this directly after a path that has no query of its own.
    return refresh ? "?refresh=" + std::to_string(*refresh) : "";
}

// A text as one segment of a URL path: everything but unreserved characters percent-encoded.
std::string path_segment(std::string_view text) {
    std::string segment;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // Spelled out as ASCII ranges, so the result does not depend on the locale as isalnum
        // would. A slash must be encoded, since it would otherwise start a new path segment: "a/b"
        // becomes "a%2Fb".
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
            segment += c;
        } else {
            // Room for the percent sign, two hex digits and the terminating zero. The value comes
            // from an unsigned char, so it is at most FF and two digits are enough.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", byte);
            segment += hex;
        }
    }
    // The result consists of unreserved characters and percent escapes only, so it can go into a
    // quoted href without html_escape.
    return segment;
}

// An id cut to its prefix and first digits, the whole id on hover: ids are long and random,
// and the first digits tell them apart on a page.
std::string short_id(std::string_view id) {
    constexpr std::size_t kShown = 10;
    std::string shown(id);
    // Cutting starts only where it saves something: an id of 12 bytes is shown whole, while one of
    // 13 is cut to 10 plus the ellipsis.
    if (id.size() > kShown + 2) {
        std::size_t cut = kShown;
        // Never in the middle of a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) {
            // A byte of the form 10xxxxxx continues a sequence, so the cut moves back to that
            // sequence's first byte. Otherwise html_escape would turn the severed piece into
            // replacement characters.
            --cut;
        }
        shown = std::string(id.substr(0, cut)) + "\xE2\x80\xA6";  // U+2026
    }
    return "<code title=\"" + html_escape(id) + "\">" + html_escape(shown) + "</code>";
}

// The id is encoded twice in different ways: percent-encoded for the path, and HTML-escaped by
// short_id for the visible text and the tooltip.
std::string run_link(std::string_view id, std::optional<unsigned> refresh) {
    return "<a href=\"/runs/" + path_segment(id) + query(refresh) + "\">" + short_id(id) + "</a>";
}

// Links by id but shows the name, so files of the same name still lead to their own pages.
std::string file_link(const FileRecord& file, std::optional<unsigned> refresh) {
    return "<a href=\"/files/" + path_segment(file.id) + query(refresh) + "\">" +
           html_escape(file.name) + "</a>";
}

// A table cell with the label it shows on a narrow screen, where the row is a card.
std::string cell(std::string_view label, const std::string& html, std::string_view cls = "") {
    // Neither the label nor the html is escaped here. Labels are literals in this code, and
    // callers must escape any record text before passing it as html.
    std::string td = "<td";
    if (!cls.empty()) {
        td += " class=\"" + std::string(cls) + "\"";
    }
    return td + " data-label=\"" + std::string(label) + "\">" + html + "</td>";
}

// The red style is used only when the caller marks the column as alarming and the value is above
// zero, so a column of zero failures stays quiet.
std::string number_cell(std::string_view label, std::uint64_t value, bool alarming) {
    return cell(label, std::to_string(value), alarming && value > 0 ? "n bad" : "n");
}

// "1 error", "2 errors".
std::string counted(std::uint64_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// Reports give no count of passed tests, so it is derived: 10 tests with 2 failures, 1 error and 1
// skipped leave 6. The counts are unsigned and need not agree with each other, so the subtraction
// is guarded: 2 tests with 3 failures give 0 instead of wrapping to a huge number.
std::uint64_t passed(const Totals& totals) {
    const std::uint64_t not_passed = totals.failures + totals.errors + totals.skipped;
    return totals.tests > not_passed ? totals.tests - not_passed : 0;
}

// Made of digits and fixed words only, which lets bar place it in quoted attributes without
// escaping.
std::string describe(const Totals& totals) {
    return std::to_string(passed(totals)) + " passed, " + std::to_string(totals.failures) +
           " failed, " + std::to_string(totals.errors) + " errored, " +
           std::to_string(totals.skipped) + " skipped";
}

// The share of passed, failed, errored and skipped tests as one bar: each part's flex grows
// with its count, so the parts always fill the bar in proportion.
std::string bar(const Totals& totals, bool wide = false) {
    const std::string text = describe(totals);
    std::string html = std::string("<div class=\"bar") + (wide ? " wide" : "") +
                       "\" role=\"img\" title=\"" + text + "\" aria-label=\"" + text + "\">";
    // The first member doubles as the CSS class that gives the part its colour, so these names
    // have to match the classes in kStyle.
    const std::pair<const char*, std::uint64_t> parts[] = {{"pass", passed(totals)},
                                                           {"fail", totals.failures},
                                                           {"error", totals.errors},
                                                           {"skip", totals.skipped}};
    for (const auto& [kind, count] : parts) {
        // A part with a count of zero gets no element. When all four are zero the bar is empty and
        // shows only its grey background.
        if (count > 0) {
            html += std::string("<span class=\"") + kind +
                    "\" style=\"flex: " + std::to_string(count) + " 0 0\"></span>";
        }
    }
    return html + "</div>";
}

// Picks the label by the value, so 1 reads "failure" and 0 or 2 read "failures". The number turns
// red under the same rule as in number_cell.
std::string stat(std::string_view one, std::string_view many, std::uint64_t value, bool alarming) {
    return std::string("<div class=\"stat") + (alarming && value > 0 ? " bad" : "") + "\"><b>" +
           std::to_string(value) + "</b>" + std::string(value == 1 ? one : many) + "</div>";
}

// The four totals in large type, the bar over all of them and its legend.
std::string headline(const Totals& totals) {
    std::string html = "<div class=\"stats\">" + stat("test", "tests", totals.tests, false) +
                       stat("failure", "failures", totals.failures, true) +
                       stat("error", "errors", totals.errors, true) +
                       stat("skipped", "skipped", totals.skipped, false) + "</div>\n";
    // The legend below repeats the bar's numbers as text, so the proportions can be read without
    // relying on colour or on the tooltip.
    html += bar(totals, true) + "\n";
    html +=
        "<p class=\"legend muted\"><span><span class=\"key pass\"></span>" +
        std::to_string(passed(totals)) + " passed</span><span><span class=\"key fail\"></span>" +
        std::to_string(totals.failures) + " failed</span><span><span class=\"key error\"></span>" +
        std::to_string(totals.errors) + " errored</span><span><span class=\"key skip\"></span>" +
        std::to_string(totals.skipped) + " skipped</span></p>\n";
    return html;
}

// Produces the cells in the order of kTotalsHeadings. The two have to change together, or the
// numbers end up under the wrong headings.
std::string totals_cells(const Totals& totals) {
    return number_cell("Tests", totals.tests, false) +
           number_cell("Failures", totals.failures, true) +
           number_cell("Errors", totals.errors, true) +
           number_cell("Skipped", totals.skipped, false);
}

// Four columns. Together with the Result column they make the five that append_file_rows spans for
// a file without totals, so adding a column here means changing those colspan values too.
constexpr std::string_view kTotalsHeadings =
    "<th class=\"n\">Tests</th><th class=\"n\">Failures</th><th class=\"n\">Errors</th>"
    "<th class=\"n\">Skipped</th>";

// The heading shows run_count, the number of all runs, while the table shows only the runs that
// the snapshot carries. With 80 runs and 50 carried, the heading says 80 and a line below says
// that the newest 50 are listed.
void append_runs(std::string& page, const Snapshot& snapshot, std::optional<unsigned> refresh) {
    page += "<h2>Runs (" + std::to_string(snapshot.run_count) + ")</h2>\n";
    // Someone trying the watch mode first wonders where its run is.
    const std::string_view note =
        "<p class=\"muted\">Runs are opened and closed by <code>dravelAgent init</code> and "
        "<code>close</code>, as in a CI job; the watch mode uploads its files without a run, so "
        "they are listed under Files only.</p>\n";
    // Returns before any table markup is opened, so nothing is left to close; the note is still
    // added on this path.
    if (snapshot.runs.empty()) {
        page += "<p class=\"muted\">No runs yet.</p>\n";
        page += note;
        return;
    }
    if (snapshot.runs.size() < snapshot.run_count) {
        page += "<p class=\"muted\">The newest " + std::to_string(snapshot.runs.size()) + ".</p>\n";
    }
    page +=
        "<div class=\"scroll\"><table class=\"cards\">\n<tr class=\"head\"><th>Run</th>"
        "<th>Org / project</th><th>Status</th><th>Created (UTC)</th><th class=\"n\">Files</th>";
    page += kTotalsHeadings;
    page += "<th>Result</th></tr>\n";
    for (const RunSummary& run : snapshot.runs) {
        const bool open = run.status == RunStatus::open;
        // The cells follow the order of the header row written above. Each label repeats its
        // column's heading, because the header row is hidden on a narrow screen.
        page += "<tr>" + cell("Run", run_link(run.id, refresh), "name") +
                cell("Org / project", html_escape(run.org) + " / " + html_escape(run.project)) +
                (open ? cell("Status", "open", "open") : cell("Status", "closed")) +
                cell("Created (UTC)", utc_time(run.created)) +
                number_cell("Files", run.file_count, false) + totals_cells(run.totals) +
                cell("Result", bar(run.totals)) + "</tr>\n";
    }
    page += "</table></div>\n";
    page += note;
}

// The file rows of a table; the run column only on the main page.
void append_file_rows(std::string& page, const std::vector<FileRecord>& files, bool with_run,
                      std::optional<unsigned> refresh) {
    // Writes rows only. The caller opens the table with files_table_head and closes it afterwards,
    // and must pass the same with_run to both so that headings and cells line up.
    for (const FileRecord& file : files) {
        page +=
            "<tr>" + cell("File", file_link(file, refresh), "name") +
            cell("Id", short_id(file.id)) +
            cell("Org / project / repo", html_escape(file.org) + " / " + html_escape(file.project) +
                                             " / " + html_escape(file.repo));
        if (with_run) {
            // A file uploaded outside a run has an empty run_id; it gets a plain remark instead of
            // a link to a run with no id.
            page +=
                cell("Run", file.run_id.empty() ? std::string("<span class=\"muted\">no run</span>")
                                                : run_link(file.run_id, refresh));
        }
        page += cell("Uploaded (UTC)", utc_time(file.uploaded));
        // Three states are told apart: processed files have totals, files with an error show the
        // reason, and files with neither have simply not been processed. The totals are used only
        // in the first state.
        if (file.processed) {
            page += totals_cells(file.totals) + cell("Result", bar(file.totals));
        } else if (!file.error.empty()) {
            // Across the totals and the result: the reason is a sentence, not a number.
            page +=
                "<td colspan=\"5\" data-label=\"Result\"><div class=\"why bad\">"
                "not processed: " +
                html_escape(file.error) + "</div></td>";
        } else {
            page += "<td colspan=\"5\" class=\"muted\" data-label=\"Result\">not processed</td>";
        }
        page += "</tr>\n";
    }
}

// Leaves the table and its scroll container open; callers append the rows and then close both.
std::string files_table_head(bool with_run) {
    std::string html =
        "<div class=\"scroll\"><table class=\"cards\">\n<tr class=\"head\"><th>File</th>"
        "<th>Id</th><th>Org / project / repo</th>";
    if (with_run) {
        html += "<th>Run</th>";
    }
    html += "<th>Uploaded (UTC)</th>";
    html += kTotalsHeadings;
    return html + "<th>Result</th></tr>\n";
}

// Works like append_runs: the count in the heading covers all files, and a line is added when the
// snapshot carries only the newest of them.
void append_files(std::string& page, const Snapshot& snapshot, std::optional<unsigned> refresh) {
    page += "<h2>Files (" + std::to_string(snapshot.file_count) + ")</h2>\n";
    if (snapshot.files.empty()) {
        page += "<p class=\"muted\">No files yet.</p>\n";
        return;
    }
    if (snapshot.files.size() < snapshot.file_count) {
        page +=
            "<p class=\"muted\">The newest " + std::to_string(snapshot.files.size()) + ".</p>\n";
    }
    page += files_table_head(true);
    append_file_rows(page, snapshot.files, true, refresh);
    page += "</table></div>\n";
}

// The first lines of a failure's text: enough to see the assertion or the exception, while a
// page of many failures stays readable. The rest is in the file itself.
constexpr std::size_t kShownLines = 12;

// Works in three steps: trim, find where the shown lines end and count the rest, then escape the
// shown part. The result is finished HTML and must not be escaped again. A text of nothing but
// white space gives an empty string, and case_html then leaves out the pre element.
std::string first_lines(std::string_view text) {
    // Generators indent the text inside the element; the blank lines around it say nothing.
    while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) {
        // Only line breaks are removed at the front, not spaces or tabs, so the first line keeps
        // its indentation and stays aligned with the lines below it.
        text.remove_prefix(1);
    }
    while (!text.empty() &&
           std::string_view(" \t\r\n").find(text.back()) != std::string_view::npos) {
        text.remove_suffix(1);
    }
    std::size_t end = 0;
    std::size_t lines = 0;
    while (end < text.size() && lines < kShownLines) {
        std::size_t next = text.find('\n', end);
        // Moves end to just behind the next line feed, or to the end of the text when there is
        // none. For "a\nb\nc" it goes to 2, 4 and then 5, which makes three lines.
        end = next == std::string_view::npos ? text.size() : next + 1;
        ++lines;
    }
    std::size_t rest = 0;
    for (std::size_t i = end; i < text.size(); ++i) {
        rest += text[i] == '\n' ? 1 : 0;
    }
    if (end < text.size()) {
        // Trailing white space was trimmed above, so what remains ends in an unterminated line.
        // With 15 lines in all, the 3 left over contain 2 line feeds, and this step makes the
        // count 3.
        ++rest;  // the last line has no line feed
    }
    // Line feeds and tabs are kept: inside <pre> they are the text's layout. A carriage
    // return (a report written on Windows) goes.
    std::string html;
    std::string_view shown = text.substr(0, end);
    std::size_t start = 0;
    while (start < shown.size()) {
        // The text is split at these characters because html_escape would replace them as
        // controls. The pieces between them are escaped, and line feeds and tabs are put back by
        // hand: "a<b\r\nc" becomes "a&lt;b\nc".
        std::size_t stop = shown.find_first_of("\n\t\r", start);
        if (stop == std::string_view::npos) {
            stop = shown.size();
        }
        html += html_escape(shown.substr(start, stop - start));
        if (stop < shown.size() && shown[stop] != '\r') {
            html += shown[stop];
        }
        // When no separator was found, stop is the size of the text, so start passes the end and
        // the loop finishes.
        start = stop + 1;
    }
    // A cut text ends with the line feed of its last shown line. The remark below brings its own,
    // so keeping both would show an empty line between them.
    if (!html.empty() && html.back() == '\n') {
        html.pop_back();
    }
    if (rest > 0) {
        html += "\n<span class=\"muted\">(" + counted(rest, "more line", "more lines") +
                " in the file)</span>";
    }
    return html;
}

// Renders one failed test as a box. Errors and failures differ in the heading word and in the
// border colour, and optional fields that are empty leave no empty markup behind, apart from name
// and suite, which get a placeholder.
std::string case_html(const FailedCase& failed) {
    std::string html = std::string("<div class=\"case") + (failed.error ? " errored" : "") +
                       "\">\n<h3>" +
                       (failed.error ? "<span class=\"bad\">Error</span> "
                                     : "<span class=\"bad\">Failed</span> ") +
                       html_escape(failed.name.empty() ? "(no name)" : failed.name) + "</h3>\n";
    html += "<p class=\"muted\">Suite " +
            (failed.suite.empty() ? std::string("(none)") : html_escape(failed.suite));
    if (!failed.classname.empty()) {
        html += ", class " + html_escape(failed.classname);
    }
    html += "</p>\n";
    // Type and message are each optional. The colon is written only when both are present, giving
    // "type: message", the type alone or the message alone.
    if (!failed.type.empty() || !failed.message.empty()) {
        html += "<p>";
        if (!failed.type.empty()) {
            html += "<code>" + html_escape(failed.type) + "</code>";
            if (!failed.message.empty()) {
                html += ": ";
            }
        }
        html += html_escape(failed.message) + "</p>\n";
    }
    // Already escaped by first_lines, so it goes into the page as it is.
    const std::string text = first_lines(failed.text);
    if (!text.empty()) {
        html += "<pre>" + text + "</pre>\n";
    }
    return html + "</div>\n";
}

// Both variants start with a space because callers append them directly after a finished sentence.
std::string reload_note(std::optional<unsigned> refresh) {
    if (refresh) {
        return " This page reloads itself every " + std::to_string(*refresh) + " s.";
    }
    return " Reload to see more, or add <code>?refresh=5</code> to the address.";
}

}  // namespace

// Makes arbitrary bytes fit for use as HTML text and inside quoted attribute values. It walks the
// text one UTF-8 sequence at a time, so its output is well-formed UTF-8 whatever comes in. Calling
// it twice on the same text would show the entities literally, since "&lt;" becomes "&amp;lt;".
std::string html_escape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    while (!text.empty()) {
        std::size_t length = utf8_sequence_length(text);
        if (length == 0) {
            escaped += kReplacement;
            // Drops just the one bad byte and tries again at the next, so a broken sequence does
            // not swallow the valid text behind it: the bytes C3 28 give a replacement character
            // followed by "(".
            text.remove_prefix(1);
            continue;
        }
        std::string_view sequence = text.substr(0, length);
        text.remove_prefix(length);
        if (is_control(sequence)) {
            escaped += kReplacement;
            continue;
        }
        // Comparing the first byte is enough: multi-byte sequences start at C2 or above and so
        // cannot match these ASCII characters. Both quote characters are covered, so either kind
        // of quoted attribute works.
        switch (sequence[0]) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&#39;";
                break;
            default:
                escaped += sequence;
        }
    }
    return escaped;
}

// Accepts a plain decimal number from 1 to 3600 and nothing else. "5" gives 5, while "5s", "+5", "
// 5", "0", "3601" and numbers too large for unsigned give no value, which the render functions
// treat as a page that does not reload itself.
std::optional<unsigned> parse_refresh(std::string_view value) {
    unsigned seconds = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // The end check rejects trailing characters, since from_chars stops at the first non-digit and
    // still reports success.
    if (value.empty() || error != std::errc() || end != value.data() + value.size() ||
        seconds < 1 || seconds > 3600) {
        return std::nullopt;
    }
    return seconds;
}

// The main page. The counts and totals come from the snapshot's own fields instead of being summed
// from the listed rows, because the lists may hold only the newest entries.
std::string render_page(const Snapshot& snapshot, std::optional<unsigned> refresh) {
    std::string page = head("quillmoor-standin", refresh);
    page += "<h1>quillmoor-standin</h1>\n<p class=\"muted\">" + std::to_string(snapshot.run_count) +
            (snapshot.run_count == 1 ? " run and " : " runs and ") +
            std::to_string(snapshot.file_count) +
            (snapshot.file_count == 1 ? " result file" : " result files") +
            " received, newest first; the totals count every processed file." +
            reload_note(refresh) + "</p>\n";
    page += headline(snapshot.totals);
    append_runs(page, snapshot, refresh);
    append_files(page, snapshot, refresh);
    page += kTail;
    return page;
}

// The page of one run. The heading counts view.files itself, unlike the main page, which has a
// separate total count. The run column is left out of the table, since it would be the same in
// each row.
std::string render_run_page(const RunView& view, std::optional<unsigned> refresh) {
    const RunSummary& run = view.run;
    std::string page = head("Run " + run.id + " - quillmoor-standin", refresh);
    page += "<p><a href=\"/" + query(refresh) + "\">All runs and files</a></p>\n";
    page += "<h1>Run <code>" + html_escape(run.id) + "</code></h1>\n";
    page += "<p>" + html_escape(run.org) + " / " + html_escape(run.project) + ", " +
            (run.status == RunStatus::open ? "<span class=\"open\">open</span>" : "closed") +
            ", created " + utc_time(run.created) + " UTC.<span class=\"muted\">" +
            reload_note(refresh) + "</span></p>\n";
    page += headline(run.totals);
    page += "<h2>Files (" + std::to_string(view.files.size()) + ")</h2>\n";
    if (view.files.empty()) {
        page += "<p class=\"muted\">No files in this run yet.</p>\n";
    } else {
        page += files_table_head(false);
        append_file_rows(page, view.files, false, refresh);
        page += "</table></div>\n";
    }
    page += kTail;
    return page;
}

// The page of one file. The expected value in cases is looked at only for a processed file; for
// any other the page ends early with the reason, or with a remark that processing has not
// happened.
std::string render_file_page(const FileRecord& file,
                             const std::expected<FailedCases, std::string>& cases,
                             std::optional<unsigned> refresh) {
    std::string page = head(file.name + " - quillmoor-standin", refresh);
    page += "<p><a href=\"/" + query(refresh) + "\">All runs and files</a></p>\n<h1>" +
            html_escape(file.name) + "</h1>\n";
    page += "<p>" + short_id(file.id) + ", " + html_escape(file.org) + " / " +
            html_escape(file.project) + " / " + html_escape(file.repo) + ", uploaded " +
            utc_time(file.uploaded) + " UTC, " +
            (file.run_id.empty() ? std::string("without a run (as the watch mode uploads)")
                                 : "in run " + run_link(file.run_id, refresh)) +
            ".<span class=\"muted\">" + reload_note(refresh) + "</span></p>\n";
    if (!file.processed) {
        page += file.error.empty()
                    ? std::string("<p class=\"muted\">Not processed (yet).</p>\n")
                    : "<p class=\"why bad\">Not processed: " + html_escape(file.error) + "</p>\n";
        page += kTail;
        return page;
    }
    page += headline(file.totals);
    // Taken from the file's totals and not from the list of cases, so the heading still has a
    // number when the cases cannot be read.
    const std::uint64_t not_passed = file.totals.failures + file.totals.errors;
    page += "<h2>Failed and errored tests (" + std::to_string(not_passed) + ")</h2>\n";
    // Being unable to read the cases does not spoil the page: the headline above already stands,
    // and only this section shows the error.
    if (!cases) {
        page +=
            "<p class=\"bad\">The file's test cases cannot be read: " + html_escape(cases.error()) +
            "</p>\n";
    } else if (cases->cases.empty()) {
        page += "<p class=\"muted\">None: every test passed or was skipped.</p>\n";
    } else {
        for (const FailedCase& failed : cases->cases) {
            page += case_html(failed);
        }
        // The list may be limited; more is the number of cases left out of it, and the page states
        // it so that a short list is not taken for the full one.
        if (cases->more > 0) {
            page += "<p class=\"muted\">" + counted(cases->more, "more is", "more are") +
                    " not shown.</p>\n";
        }
    }
    page += kTail;
    return page;
}

namespace {

// The page for an id the store does not know; `kind` is "file" or "run".
std::string render_not_found(std::string_view kind, std::string_view id,
                             std::optional<unsigned> refresh) {
    // The id is left out of the title and appears only in the heading below, escaped there because
    // it need not match any stored record. The kind goes into the markup unescaped, so it has to
    // stay a fixed word from the two callers below.
    std::string page = head("No such " + std::string(kind) + " - quillmoor-standin", refresh);
    page += "<p><a href=\"/" + query(refresh) + "\">All runs and files</a></p>\n";
    page += "<h1>No " + std::string(kind) + " <code>" + html_escape(id) + "</code></h1>\n";
    page += "<p class=\"muted\">This stand-in has no " + std::string(kind) + " of that id.</p>\n";
    page += kTail;
    return page;
}

}  // namespace

// Returns only the page's text; setting a matching HTTP status is up to the caller.
std::string render_file_not_found(std::string_view id, std::optional<unsigned> refresh) {
    return render_not_found("file", id, refresh);
}

std::string render_run_not_found(std::string_view id, std::optional<unsigned> refresh) {
    return render_not_found("run", id, refresh);
}

}  // namespace standin
