// The stand-in's read-only status pages for people: the runs and files it has received.
#include "page.h"

#include <time.h>

#include <charconv>
#include <cstdint>
#include <cstdio>

namespace standin {

namespace {

// The bytes html_escape writes in place of any byte or character it cannot pass on, so that
// damaged input stays visible on the page instead of vanishing.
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
.why { white-space: normal; min-width: 14rem; max-width: 40rem; overflow-wrap: anywhere; }
.refused { border: 1px solid #f0c2c8; border-left: 4px solid #b00020; border-radius: 6px;
           padding: 0.6rem 0.9rem; margin: 1rem 0; max-width: 60rem; }
.refused h2 { margin: 0 0 0.4rem; color: #b00020; }
.refused p { overflow-wrap: anywhere; }
.reason { font-size: 1.05rem; }
.time { font-weight: normal; font-variant-numeric: tabular-nums; white-space: nowrap; }
.group { margin: 1.1rem 0 0.4rem; font-weight: 600; overflow-wrap: anywhere; }
.o-pass { color: #0a6b2d; }
.o-fail { color: #b00020; font-weight: 600; }
.o-error { color: #b54d00; font-weight: 600; }
.o-skip { color: #6b6b70; }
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
.case.skip-case { border-left-color: #9e9ea6; }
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
  .stat { flex: 1 1 4.2rem; min-width: 0; padding: 0.3rem 0.5rem; }
  .stat b { white-space: nowrap; }
  .stat b { font-size: 1.3rem; }
  h1 code { font-size: 0.75em; }
}
.key { display: inline-block; width: 0.7rem; height: 0.7rem; border-radius: 2px;
       margin-right: 0.3rem; vertical-align: -0.05rem; }
</style>
)";

// Closes the body and html elements that head opens. Each render function appends it last, on its
// early returns too, so a new return path must do the same.
constexpr std::string_view kTail = "</body>\n</html>\n";

// The length of the well-formed UTF-8 sequence that `text` starts with, 0 when it starts with
// a byte that is not part of one (RFC 3629: no overlong forms, surrogates or code points past
// U+10FFFF).
std::size_t utf8_sequence_length(std::string_view text) {
    // The cast to unsigned matters: where plain char is signed, a byte such as 0xC2 would compare
    // as a negative number and miss every range below.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Reads the first byte without a check, so text must not be empty; the loop in html_escape
    // guarantees that.
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    // The range allowed for the second byte. Four lead bytes narrow it below, and that is enough
    // to rule out overlong forms, surrogates and code points that are too large.
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3;
        // After 0xE0 a lower second byte would encode a code point below U+0800, which fits in two
        // bytes. E0 80 AF, an overlong slash, is refused here.
        second_low = 0xA0;
    } else if (lead == 0xED) {
        length = 3;
        // ED A0 80 would be U+D800, the first surrogate; ED 9F BF is U+D7FF, the last code point
        // before them.
        second_high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        length = 3;
    } else if (lead == 0xF0) {
        length = 4;
        // After 0xF0 a second byte below 0x90 would encode a code point below U+10000, which fits
        // in three bytes.
        second_low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        length = 4;
    } else if (lead == 0xF4) {
        length = 4;
        // F4 8F BF BF is U+10FFFF, the last code point; F4 90 80 80 would already be U+110000.
        second_high = 0x8F;
    } else {
        // What is left cannot start a sequence: continuation bytes 0x80 to 0xBF, 0xC0 and 0xC1,
        // which could only begin overlong forms, and 0xF5 to 0xFF.
        return 0;
    }
    // The size test comes first and guards the reads of byte 1 here and of the later bytes in the
    // loop. A sequence cut off by the end of the text therefore counts as malformed.
    if (text.size() < length || byte(1) < second_low || byte(1) > second_high) {
        return 0;
    }
    // Only the second byte has special ranges; the third and fourth may be any continuation byte.
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

// C0 and C1 control characters and DEL: not allowed as text in an HTML document.
bool is_control(std::string_view sequence) {
    // Expects exactly one sequence already measured by utf8_sequence_length, so its size alone
    // tells ASCII from the rest. Tab, line feed and carriage return count as controls here too,
    // which is why first_lines handles them before it escapes.
    auto lead = static_cast<unsigned char>(sequence[0]);
    if (sequence.size() == 1) {
        return lead < 0x20 || lead == 0x7F;
    }
    // The C1 controls U+0080 to U+009F are encoded as C2 80 to C2 9F; the next one, C2 A0, is the
    // no-break space and passes.
    return lead == 0xC2 && static_cast<unsigned char>(sequence[1]) <= 0x9F;
}

// Formats a time to the second in UTC, with no zone in the text: the callers add "UTC" in the
// column heading or after the value.
std::string utc_time(Clock::time_point when) {
    const time_t seconds = Clock::to_time_t(when);
    struct tm parts {};
    char text[32];
    // strftime returns 0 when the result does not fit and then leaves the buffer's contents
    // unspecified, so the text may be used only after this check. A time that cannot be converted
    // shows as a question mark.
    if (gmtime_r(&seconds, &parts) == nullptr ||
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0) {
        return "?";
    }
    return text;
}

// Starts a page, up to and including the opening of its body. The title is escaped here, so
// callers pass ids and names raw; escaping them first would show the entities. Without a refresh
// value the page never reloads itself.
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
    return refresh ? "?refresh=" + std::to_string(*refresh) : "";
}

// A text as one segment of a URL path: everything but unreserved characters percent-encoded.
std::string path_segment(std::string_view text) {
    std::string segment;
    // Goes byte by byte, so a character outside ASCII becomes several escapes: é, the bytes C3 A9,
    // turns into %C3%A9. A slash becomes %2F and cannot split the segment. The result holds no
    // character that HTML treats specially, so the link functions put it into an attribute without
    // html_escape.
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
            segment += c;
        } else {
            // Room for the percent sign, two digits and the terminating zero. The value comes from
            // an unsigned char, so it never needs more than two digits.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", byte);
            segment += hex;
        }
    }
    return segment;
}

// An id cut to its prefix and first digits, the whole id on hover: ids are long and random,
// and the first digits tell them apart on a page.
std::string short_id(std::string_view id) {
    constexpr std::size_t kShown = 10;
    std::string shown(id);
    // The cut starts only at 13 bytes. An id of 11 or 12 bytes is shown whole, since an ellipsis
    // in place of one or two bytes would save nothing.
    if (id.size() > kShown + 2) {
        std::size_t cut = kShown;
        // Never in the middle of a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) {
            // id[cut] is the first byte left out. If it continues a character, the cut moves back
            // to that character's lead byte and drops it whole: with a two-byte character at
            // offsets 9 and 10, the cut goes from 10 to 9.
            --cut;
        }
        shown = std::string(id.substr(0, cut)) + "\xE2\x80\xA6";  // U+2026
    }
    // Both texts are escaped after the cut. Cutting an escaped id could split an entity in the
    // middle.
    return "<code title=\"" + html_escape(id) + "\">" + html_escape(shown) + "</code>";
}

// Returns finished HTML, which callers insert as it is. The id appears twice, percent-encoded in
// the address and HTML-escaped in the visible text.
std::string run_link(std::string_view id, std::optional<unsigned> refresh) {
    return "<a href=\"/runs/" + path_segment(id) + query(refresh) + "\">" + short_id(id) + "</a>";
}

// The address uses the file's id; its name is only the link's text, so files that share a name
// still lead to their own pages.
std::string file_link(const FileRecord& file, std::optional<unsigned> refresh) {
    return "<a href=\"/files/" + path_segment(file.id) + query(refresh) + "\">" +
           html_escape(file.name) + "</a>";
}

// A table cell with the label it shows on a narrow screen, where the row is a card.
std::string cell(std::string_view label, const std::string& html, std::string_view cls = "") {
    std::string td = "<td";
    if (!cls.empty()) {
        td += " class=\"" + std::string(cls) + "\"";
    }
    return td + " data-label=\"" + std::string(label) + "\">" + html + "</td>";
}

// Red is kept for counts that need attention: an alarming column shows a zero in the plain style,
// so a column of zeros does not look like trouble.
std::string number_cell(std::string_view label, std::uint64_t value, bool alarming) {
    return cell(label, std::to_string(value), alarming && value > 0 ? "n bad" : "n");
}

}  // namespace

// Turns microseconds into a short text that gets coarser as the time grows: whole milliseconds,
// two decimals below 10 s, one below a minute, then minutes with seconds and hours with minutes.
// The text can contain a less-than sign, so it must be escaped before it goes into HTML.
std::string duration_text(std::uint64_t us) {
    char text[48];
    // An exact zero is kept apart from a time that is merely too short to show in milliseconds.
    if (us == 0) {
        return "0 ms";
    }
    if (us < 1000) {
        return "<1 ms";
    }
    if (us < 1'000'000) {
        // Adding 500 before the division rounds to the nearest millisecond: 1499 gives 1 ms and
        // 1500 gives 2 ms.
        std::snprintf(text, sizeof text, "%llu ms",
                      static_cast<unsigned long long>((us + 500) / 1000));
    } else if (us < 10'000'000) {
        std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(us) / 1e6);
    } else if (us < 60'000'000) {
        std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(us) / 1e6);
    } else {
        // Rounds to whole seconds before splitting into minutes and seconds, so the seconds part
        // never reads 60: 119,700,000 becomes 120 seconds and shows as "2 min 00 s", not "1 min 60
        // s".
        const std::uint64_t seconds = (us + 500'000) / 1'000'000;
        if (seconds < 3600) {
            std::snprintf(text, sizeof text, "%llu min %02llu s",
                          static_cast<unsigned long long>(seconds / 60),
                          static_cast<unsigned long long>(seconds % 60));
        } else {
            // Seconds are dropped here, not rounded: 3725 seconds leave a remainder of 125 after
            // the hour, which is 2 full minutes, so the text is "1 h 02 min".
            std::snprintf(text, sizeof text, "%llu h %02llu min",
                          static_cast<unsigned long long>(seconds / 3600),
                          static_cast<unsigned long long>(seconds % 3600 / 60));
        }
    }
    return text;
}

namespace {

// A time, or a dash when the XML gave none.
std::string time_html(const std::optional<std::uint64_t>& us) {
    // An absent time and a time of zero differ: zero shows as "0 ms", only an absent one as the
    // dash. The escape is needed for "<1 ms".
    return us ? html_escape(duration_text(*us))
              : "<span class=\"muted\" title=\"no time in the file\">\u2013</span>";
}

// "1 error", "2 errors".
std::string counted(std::uint64_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// The number of passed tests is not stored but derived from the other totals: 10 tests with 2
// failures, 1 error and 3 skipped give 4.
std::uint64_t passed(const Totals& totals) {
    const std::uint64_t not_passed = totals.failures + totals.errors + totals.skipped;
    // The counts are unsigned, so a report that claims more failures than tests would wrap to a
    // huge number. With 2 tests and 3 failures the result is 0 instead.
    return totals.tests > not_passed ? totals.tests - not_passed : 0;
}

// Contains only digits and fixed words, which is why bar can place it in attributes without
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
    // Each name is both the part's kind and its CSS class in kStyle, so the two must be renamed
    // together. The order matches describe and the legend in headline.
    const std::pair<const char*, std::uint64_t> parts[] = {{"pass", passed(totals)},
                                                           {"fail", totals.failures},
                                                           {"error", totals.errors},
                                                           {"skip", totals.skipped}};
    for (const auto& [kind, count] : parts) {
        // A count of zero gets no part at all. With 8 passed and 2 failed the flex values are 8
        // and 2, so the parts take 80 and 20 percent of the width. When all counts are zero, just
        // the grey track shows.
        if (count > 0) {
            html += std::string("<span class=\"") + kind +
                    "\" style=\"flex: " + std::to_string(count) + " 0 0\"></span>";
        }
    }
    return html + "</div>";
}

// The number and its word are built together so that they agree: 1 takes the singular, any other
// value the plural. The red style needs both an alarming kind and a value above zero.
std::string stat(std::string_view one, std::string_view many, std::uint64_t value, bool alarming) {
    return std::string("<div class=\"stat") + (alarming && value > 0 ? " bad" : "") + "\"><b>" +
           std::to_string(value) + "</b>" + std::string(value == 1 ? one : many) + "</div>";
}

// The four totals in large type and the time the tests took, the bar over all of them and its
// legend.
std::string headline(const Totals& totals) {
    std::string html = "<div class=\"stats\">" + stat("test", "tests", totals.tests, false) +
                       stat("failure", "failures", totals.failures, true) +
                       stat("error", "errors", totals.errors, true) +
                       stat("skipped", "skipped", totals.skipped, false);
    // Without a time the tile is left out altogether, unlike the table cells, which show a dash to
    // keep their column filled.
    if (totals.time_us) {
        html += "<div class=\"stat\"><b>" + html_escape(duration_text(*totals.time_us)) +
                "</b>test time</div>";
    }
    html += "</div>\n";
    html += bar(totals, true) + "\n";
    // The legend repeats the bar's counts as text, so parts too thin to see can still be read. It
    // lists zero counts as well, which have no part in the bar.
    html +=
        "<p class=\"legend muted\"><span><span class=\"key pass\"></span>" +
        std::to_string(passed(totals)) + " passed</span><span><span class=\"key fail\"></span>" +
        std::to_string(totals.failures) + " failed</span><span><span class=\"key error\"></span>" +
        std::to_string(totals.errors) + " errored</span><span><span class=\"key skip\"></span>" +
        std::to_string(totals.skipped) + " skipped</span></p>\n";
    return html;
}

// The five cells must stay in the order of kTotalsHeadings. Adding or removing one also means
// changing those headings and the colspan in append_file_rows, which spans these five and the
// result.
std::string totals_cells(const Totals& totals) {
    return number_cell("Tests", totals.tests, false) +
           number_cell("Failures", totals.failures, true) +
           number_cell("Errors", totals.errors, true) +
           number_cell("Skipped", totals.skipped, false) +
           cell("Time", time_html(totals.time_us), "n");
}

constexpr std::string_view kTotalsHeadings =
    "<th class=\"n\">Tests</th><th class=\"n\">Failures</th><th class=\"n\">Errors</th>"
    "<th class=\"n\">Skipped</th><th class=\"n\">Time</th>";

void append_runs(std::string& page, const Snapshot& snapshot, std::optional<unsigned> refresh) {
    // The heading gives the count of all runs, while snapshot.runs may hold only some of them; the
    // two are compared below.
    page += "<h2>Runs (" + std::to_string(snapshot.run_count) + ")</h2>\n";
    // Someone trying the watch mode first wonders where its run is.
    const std::string_view note =
        "<p class=\"muted\">Runs are opened and closed by <code>dravelAgent init</code> and "
        "<code>close</code>, as in a CI job; the watch mode uploads its files without a run, so "
        "they are listed under Files only.</p>\n";
    if (snapshot.runs.empty()) {
        page += "<p class=\"muted\">No runs yet.</p>\n";
        page += note;
        return;
    }
    // Says so when the list is shorter than the count: with 50 runs listed out of 120, the heading
    // reads 120 and this line "The newest 50."
    if (snapshot.runs.size() < snapshot.run_count) {
        page += "<p class=\"muted\">The newest " + std::to_string(snapshot.runs.size()) + ".</p>\n";
    }
    page +=
        "<div class=\"scroll\"><table class=\"cards\">\n<tr class=\"head\"><th>Run</th>"
        "<th>Org / project</th><th>Status</th><th>Created (UTC)</th><th class=\"n\">Files</th>";
    page += kTotalsHeadings;
    page += "<th>Result</th></tr>\n";
    // The cells follow the order of the headings above. Each also repeats its heading as a label,
    // because the style hides the heading row on a narrow screen.
    for (const RunSummary& run : snapshot.runs) {
        const bool open = run.status == RunStatus::open;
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
    // Writes rows only; the caller opens the table with files_table_head and closes it. Both must
    // get the same with_run value, or the cells no longer line up with the headings.
    for (const FileRecord& file : files) {
        page +=
            "<tr>" + cell("File", file_link(file, refresh), "name") +
            cell("Id", short_id(file.id)) +
            cell("Org / project / repo", html_escape(file.org) + " / " + html_escape(file.project) +
                                             " / " + html_escape(file.repo));
        if (with_run) {
            // An empty run id marks a file uploaded without a run, so there is nothing to link to.
            page +=
                cell("Run", file.run_id.empty() ? std::string("<span class=\"muted\">no run</span>")
                                                : run_link(file.run_id, refresh));
        }
        page += cell("Uploaded (UTC)", utc_time(file.uploaded));
        // A file is in one of three states: processed, with totals; refused, with an error text;
        // or neither, still waiting. The error is looked at only when the file is not processed,
        // and can_change uses the same test for the waiting state.
        if (file.processed) {
            page += totals_cells(file.totals) + cell("Result", bar(file.totals));
        } else if (!file.error.empty()) {
            // Across the totals, the time and the result: the reason is a sentence, not a
            // number.
            page +=
                "<td colspan=\"6\" data-label=\"Result\"><div class=\"why bad\">"
                "not processed: " +
                html_escape(file.error) + "</div></td>";
        } else {
            // Spans the same six columns as the refused case, five for the totals and one for the
            // result, so the row stays as wide as the others.
            page += "<td colspan=\"6\" class=\"muted\" data-label=\"Result\">not processed</td>";
        }
        page += "</tr>\n";
    }
}

// Leaves the table and the scrolling box around it open. The caller adds the rows and then both
// closing tags.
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

void append_files(std::string& page, const Snapshot& snapshot, std::optional<unsigned> refresh) {
    page += "<h2>Files (" + std::to_string(snapshot.file_count) + ")</h2>\n";
    // Returns before the table is opened, so no closing tags are due on this path.
    if (snapshot.files.empty()) {
        page += "<p class=\"muted\">No files yet.</p>\n";
        return;
    }
    if (snapshot.files.size() < snapshot.file_count) {
        page +=
            "<p class=\"muted\">The newest " + std::to_string(snapshot.files.size()) + ".</p>\n";
    }
    // The main page lists files from any run and from none, so the run column is on here, in the
    // head and in the rows alike.
    page += files_table_head(true);
    append_file_rows(page, snapshot.files, true, refresh);
    page += "</table></div>\n";
}

// The first lines of a failure's text: enough to see the assertion or the exception, while a
// page of many failures stays readable. The rest is in the file itself.
constexpr std::size_t kShownLines = 12;

// Returns escaped HTML ready for a pre element, or an empty string when the text holds nothing but
// white space; callers use that to leave the element out.
std::string first_lines(std::string_view text) {
    // Generators indent the text inside the element; the blank lines around it say nothing.
    while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) {
        // Only line breaks are removed at the front, not spaces or tabs, so the first line keeps
        // its indentation relative to the lines below it.
        text.remove_prefix(1);
    }
    while (!text.empty() &&
           std::string_view(" \t\r\n").find(text.back()) != std::string_view::npos) {
        text.remove_suffix(1);
    }
    // After the loop, end is the offset just past the last line shown, including its line feed. A
    // text of at most kShownLines lines leaves it at the text's size, and then nothing is reported
    // as left out.
    std::size_t end = 0;
    std::size_t lines = 0;
    while (end < text.size() && lines < kShownLines) {
        std::size_t next = text.find('\n', end);
        end = next == std::string_view::npos ? text.size() : next + 1;
        ++lines;
    }
    std::size_t rest = 0;
    for (std::size_t i = end; i < text.size(); ++i) {
        rest += text[i] == '\n' ? 1 : 0;
    }
    if (end < text.size()) {
        // For 15 lines there are 14 line feeds, 12 of them before end. The loop counts the other
        // 2, and this adds the last line, which makes 3 more lines.
        ++rest;  // the last line has no line feed
    }
    // Line feeds and tabs are kept: inside <pre> they are the text's layout. A carriage
    // return (a report written on Windows) goes.
    std::string html;
    std::string_view shown = text.substr(0, end);
    // Cuts the text at line feeds, tabs and carriage returns and escapes just the pieces between
    // them, since html_escape would replace these three as control characters. They are single
    // ASCII bytes, so a cut never splits a UTF-8 sequence.
    std::size_t start = 0;
    while (start < shown.size()) {
        std::size_t stop = shown.find_first_of("\n\t\r", start);
        if (stop == std::string_view::npos) {
            stop = shown.size();
        }
        html += html_escape(shown.substr(start, stop - start));
        // For a line ending in a carriage return and a line feed, the first is dropped here and
        // the next round, with an empty piece, adds the second. At the end of the text there is no
        // separator to copy.
        if (stop < shown.size() && shown[stop] != '\r') {
            html += shown[stop];
        }
        start = stop + 1;
    }
    // The last line shown may still carry its line feed. The note below brings its own, so keeping
    // both would leave a blank line between them.
    if (!html.empty() && html.back() == '\n') {
        html.pop_back();
    }
    if (rest > 0) {
        html += "\n<span class=\"muted\">(" + counted(rest, "more line", "more lines") +
                " in the file)</span>";
    }
    return html;
}

// "2 failed", "1 failed, 1 errored".
std::string describe_failures(const Totals& totals) {
    std::string text;
    if (totals.failures > 0) {
        text = std::to_string(totals.failures) + " failed";
    }
    if (totals.errors > 0) {
        text += (text.empty() ? "" : ", ") + std::to_string(totals.errors) + " errored";
    }
    return text;
}

// The line under a case's name: its suite and class.
std::string case_origin(const TestCase& testcase) {
    std::string html =
        "<p class=\"muted\">Suite " +
        (testcase.suite.empty() ? std::string("(none)") : html_escape(testcase.suite));
    // Many generators name the suite after the class: then once is enough.
    if (!testcase.classname.empty() && testcase.classname != testcase.suite) {
        html += ", class " + html_escape(testcase.classname);
    }
    return html + "</p>\n";
}

// The label is inserted as HTML, so callers pass fixed markup and never text from a report. The
// case's own name is escaped here.
std::string case_title(const TestCase& testcase, std::string_view label) {
    std::string html = "<h3>" + std::string(label) + " " +
                       html_escape(testcase.name.empty() ? "(no name)" : testcase.name);
    // A case without a time gets no dash here, as a heading has no column to keep filled.
    if (testcase.time_us) {
        html += " <span class=\"muted time\">" + html_escape(duration_text(*testcase.time_us)) +
                "</span>";
    }
    return html + "</h3>\n";
}

// "<code>type</code>: message", or either alone.
std::string type_and_message(const TestCase& testcase) {
    // The empty result is a signal, not just a shortcut: skipped_html uses it to say that no
    // reason was given.
    if (testcase.type.empty() && testcase.message.empty()) {
        return "";
    }
    std::string html = "<p>";
    if (!testcase.type.empty()) {
        html += "<code>" + html_escape(testcase.type) + "</code>";
        if (!testcase.message.empty()) {
            html += ": ";
        }
    }
    // With a type but no message this adds nothing before the closing tag, so the type stands
    // alone without a colon.
    return html + html_escape(testcase.message) + "</p>\n";
}

// A failed or errored case as a card.
std::string case_html(const TestCase& failed) {
    const bool error = failed.outcome == Outcome::errored;
    std::string html = std::string("<div class=\"case") + (error ? " errored" : "") + "\">\n" +
                       case_title(failed, error ? "<span class=\"bad\">Error</span>"
                                                : "<span class=\"bad\">Failed</span>") +
                       case_origin(failed) + type_and_message(failed);
    // The text is trimmed before the test for emptiness, so an element with nothing but white
    // space in it does not leave an empty grey box.
    const std::string text = first_lines(failed.text);
    if (!text.empty()) {
        html += "<pre>" + text + "</pre>\n";
    }
    return html + "</div>\n";
}

// A skipped case with the reason its file gives.
std::string skipped_html(const TestCase& skipped) {
    std::string html = "<div class=\"case skip-case\">\n" +
                       case_title(skipped, "<span class=\"o-skip\">Skipped</span>") +
                       case_origin(skipped);
    std::string reason = type_and_message(skipped);
    html += reason.empty() ? "<p class=\"muted\">The file gives no reason.</p>\n" : reason;
    const std::string text = first_lines(skipped.text);
    if (!text.empty()) {
        html += "<pre>" + text + "</pre>\n";
    }
    return html + "</div>\n";
}

std::string outcome_html(Outcome outcome) {
    // The switch has no default, so a compiler that checks switches over enums can point out an
    // outcome added later without a case here.
    switch (outcome) {
        case Outcome::failed:
            return "<span class=\"o-fail\">failed</span>";
        case Outcome::errored:
            return "<span class=\"o-error\">errored</span>";
        case Outcome::skipped:
            return "<span class=\"o-skip\">skipped</span>";
        case Outcome::passed:
            break;
    }
    return "<span class=\"o-pass\">passed</span>";
}

// Every case of a file, in its order, with how it ended and how long it took.
std::string all_tests_html(const FileCases& cases, std::uint64_t count) {
    std::string html = "<h2>All tests (" + std::to_string(count) + ")</h2>\n";
    if (cases.all.empty()) {
        return html + "<p class=\"muted\">The file lists no test cases, only its totals.</p>\n";
    }
    html +=
        "<div class=\"scroll\"><table class=\"cards\">\n<tr class=\"head\"><th>Test</th>"
        "<th>Class</th><th>Result</th><th class=\"n\">Time</th></tr>\n";
    for (const TestCase& testcase : cases.all) {
        // The column shows the class, or the suite for a case without one, so that a case can
        // still be placed.
        const std::string& group = testcase.classname.empty() ? testcase.suite : testcase.classname;
        html +=
            "<tr>" +
            cell("Test", html_escape(testcase.name.empty() ? "(no name)" : testcase.name), "name") +
            cell("Class", html_escape(group)) + cell("Result", outcome_html(testcase.outcome)) +
            cell("Time", time_html(testcase.time_us), "n") + "</tr>\n";
    }
    html += "</table></div>\n";
    // Cases left out of the list are counted in more_all; the heading's number includes them, and
    // this line accounts for the difference.
    if (cases.more_all > 0) {
        html += "<p class=\"muted\">" + counted(cases.more_all, "more is", "more are") +
                " not shown.</p>\n";
    }
    return html;
}

// Only a page that can still change says how to see it change.
std::string reload_note(std::optional<unsigned> refresh) {
    if (refresh) {
        return " This page reloads itself every " + std::to_string(*refresh) + " s.";
    }
    return " Reload to see more, or add <code>?refresh=5</code> to the address.";
}

// A file's page changes until the file is processed or refused.
bool can_change(const FileRecord& file) {
    return !file.processed && file.error.empty();
}

// A run's page changes while the run takes files, or one of its files can change.
bool can_change(const RunView& view) {
    // An open run can still gain files, so its present files need not be looked at. A closed run
    // keeps changing while one of them waits, and stops once each is processed or refused.
    if (view.run.status == RunStatus::open) {
        return true;
    }
    for (const FileRecord& file : view.files) {
        if (can_change(file)) {
            return true;
        }
    }
    return false;
}

// Appended to every page's title, so the separator at its front belongs to it.
constexpr std::string_view kService = " - quillmoor-standin";
// refusal_html recognizes this prefix byte by byte, including the space at its end. An error
// worded differently is shown whole under the plain "Not processed" heading, without the
// explanation of what a report looks like.
constexpr std::string_view kNotJunit = "not JUnit XML: ";

// A reason as a sentence: its first letter in capitals, a full stop at its end.
std::string sentence(std::string_view text) {
    std::string result(text);
    if (!result.empty() && result[0] >= 'a' && result[0] <= 'z') {
        result[0] = static_cast<char>(result[0] - 'a' + 'A');
    }
    if (!result.empty() && result.back() != '.') {
        result += '.';
    }
    return result;
}

// Why a file was refused, as its page shows it: what was expected and what was found, each on
// a line of its own when the reason says both.
std::string refusal_html(std::string_view error) {
    const bool not_junit = error.starts_with(kNotJunit);
    // The prefix is cut off because the heading says the same in words; what remains is matched
    // against the two known forms of a reason.
    std::string_view reason = not_junit ? error.substr(kNotJunit.size()) : error;
    std::string html = "<div class=\"refused\">\n<h2>";
    html += not_junit ? "Not processed: this file is not JUnit XML" : "Not processed";
    html += "</h2>\n";
    std::string expected;
    std::string found;
    constexpr std::string_view kRoot = "root element is ";
    // Two forms are split up: "expected X, found Y" and "root element is X, not Y". Anything else
    // leaves expected empty and is shown as one sentence.
    if (std::size_t comma = reason.find(", found ");
        reason.starts_with("expected ") && comma != std::string_view::npos) {
        // 9 is the length of "expected " and 8 that of ", found ". In "expected a, found b" the
        // comma is at 10, so one character is taken from offset 9, and the rest starts at 18. The
        // comma cannot lie before 9, so the length does not wrap.
        expected = reason.substr(9, comma - 9);
        found = reason.substr(comma + 8);
    } else if (std::size_t not_pos = reason.find(", not ");
               reason.starts_with(kRoot) && not_pos != std::string_view::npos) {
        // In this form the order is reversed: what was found comes first and what was expected
        // follows ", not ", which is 6 characters long. "root element is html, not testsuites"
        // gives testsuites as expected and html as found.
        expected = "the root element " + std::string(reason.substr(not_pos + 6));
        found =
            "the root element " + std::string(reason.substr(kRoot.size(), not_pos - kRoot.size()));
    }
    // Also true when the first form matched with nothing between its two markers; the whole reason
    // is then shown instead of an empty line.
    if (expected.empty()) {
        html += "<p class=\"reason\">" + html_escape(sentence(reason)) + "</p>\n";
    } else {
        html += "<p class=\"reason\"><b>Expected:</b> " + html_escape(expected) +
                "</p>\n<p class=\"reason\"><b>Found:</b> " + html_escape(found) + "</p>\n";
    }
    if (not_junit) {
        html +=
            "<p class=\"muted\">The stand-in counts tests only in JUnit XML: an XML document "
            "whose root element is <code>&lt;testsuites&gt;</code> or "
            "<code>&lt;testsuite&gt;</code>, with a <code>&lt;testcase&gt;</code> element for "
            "each test. Nothing of this file was counted; upload it again once it is such a "
            "report.</p>\n";
    }
    return html + "</div>\n";
}

}  // namespace

// The result is well-formed UTF-8 without control characters and fits both text and quoted
// attributes. Text from reports and requests must pass through here exactly once: a second pass
// would turn the ampersands of the entities into visible text.
std::string html_escape(std::string_view text) {
    std::string escaped;
    // A starting size only: entities and replacement characters take more room than the bytes they
    // stand for, and the string then grows.
    escaped.reserve(text.size());
    while (!text.empty()) {
        std::size_t length = utf8_sequence_length(text);
        if (length == 0) {
            escaped += kReplacement;
            // Skips one byte only, so reading resumes at the very next one and intact text after a
            // bad byte survives. A sequence cut short after two of its three bytes gives two
            // replacement characters.
            text.remove_prefix(1);
            continue;
        }
        std::string_view sequence = text.substr(0, length);
        // The sequence is a view of the original bytes, so it stays valid when text moves past it.
        // Moving on here, before the branches, means that each of them makes progress.
        text.remove_prefix(length);
        if (is_control(sequence)) {
            escaped += kReplacement;
            continue;
        }
        // The first byte is enough: the five special characters are single ASCII bytes, and the
        // lead byte of a longer sequence is never equal to one of them.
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

// Accepts a whole decimal number from 1 to 3600 and nothing else. No value means no reloading, so
// a malformed one is treated like a missing one.
std::optional<unsigned> parse_refresh(std::string_view value) {
    unsigned seconds = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // The comparison with the end refuses trailing characters: "5s" parses as 5 but stops one byte
    // early. A sign or a leading space already fails in from_chars, and a number too large for
    // unsigned is reported through error.
    if (value.empty() || error != std::errc() || end != value.data() + value.size() ||
        seconds < 1 || seconds > 3600) {
        return std::nullopt;
    }
    return seconds;
}

std::string render_page(const Snapshot& snapshot, std::optional<unsigned> refresh) {
    // Unlike the pages of a run or a file, this one passes the refresh value on without a
    // condition, since new runs and files can arrive at any time.
    std::string page = head("Runs and files" + std::string(kService), refresh);
    page +=
        "<p class=\"muted\">quillmoor-standin, the local stand-in for the quillmoor "
        "service</p>\n<h1>Runs and files received</h1>\n<p class=\"muted\">" +
        std::to_string(snapshot.run_count) +
        (snapshot.run_count == 1 ? " run and " : " runs and ") +
        std::to_string(snapshot.file_count) +
        (snapshot.file_count == 1 ? " result file" : " result files") +
        " received, newest first; the totals count every processed file." + reload_note(refresh) +
        "</p>\n";
    page += headline(snapshot.totals);
    append_runs(page, snapshot, refresh);
    append_files(page, snapshot, refresh);
    page += kTail;
    return page;
}

// The two lists run in parallel: cases[i] must belong to view.files[i]. Totals and counts come
// from the records, while cases supplies only the details of single tests.
std::string render_run_page(const RunView& view, const std::vector<CasesOrError>& cases,
                            std::optional<unsigned> refresh) {
    const RunSummary& run = view.run;
    // Governs the reload in the head and the note below alike. The links keep the original refresh
    // value even when this page no longer changes, so going back to the main page resumes its
    // reloading.
    const bool changes = can_change(view);
    std::string page =
        head("Run " + run.id + std::string(kService), changes ? refresh : std::nullopt);
    page += "<p><a href=\"/" + query(refresh) + "\">All runs and files</a></p>\n";
    page += "<h1>Run <code>" + html_escape(run.id) + "</code></h1>\n";
    page += "<p>" + html_escape(run.org) + " / " + html_escape(run.project) + ", " +
            (run.status == RunStatus::open ? "<span class=\"open\">open</span>" : "closed") +
            ", created " + utc_time(run.created) + " UTC.";
    if (changes) {
        page += "<span class=\"muted\">" + reload_note(refresh) + "</span>";
    }
    page += "</p>\n";
    page += headline(run.totals);

    page += "<h2>Failed and errored tests (" +
            std::to_string(run.totals.failures + run.totals.errors) + ")</h2>\n";
    // Records whether the loop wrote anything. An unreadable file counts too, so the page does not
    // claim that no test failed when it could not look.
    bool any = false;
    // Stops at the shorter of the two lists, so a missing entry in cases leaves a file out of this
    // section instead of reading past the end.
    for (std::size_t i = 0; i < view.files.size() && i < cases.size(); ++i) {
        const FileRecord& file = view.files[i];
        // A waiting or refused file has no cases to show here; it still appears in the table
        // below, with its reason if there is one.
        if (!file.processed) {
            continue;
        }
        // The error of one file takes only that file out; the loop goes on with the others.
        if (!cases[i]) {
            page += "<p class=\"bad\">The test cases of " + file_link(file, refresh) +
                    " cannot be read: " + html_escape(cases[i].error()) + "</p>\n";
            any = true;
            continue;
        }
        if (cases[i]->not_passed.empty()) {
            continue;
        }
        any = true;
        page += "<p class=\"group\">In " + file_link(file, refresh) +
                " <span class=\"muted "
                "time\">" +
                describe_failures(file.totals) + "</span></p>\n";
        // The group's heading above takes its numbers from the file's totals, so they stay
        // complete even when this list is cut short.
        for (const TestCase& failed : cases[i]->not_passed) {
            page += case_html(failed);
        }
        if (cases[i]->more_not_passed > 0) {
            page += "<p class=\"muted\">" +
                    counted(cases[i]->more_not_passed, "more is", "more are") +
                    " not shown; the file's page lists them.</p>\n";
        }
    }
    if (!any) {
        page +=
            "<p class=\"muted\">None: every test of its processed files passed or was "
            "skipped.</p>\n";
    }

    page += "<h2>Files (" + std::to_string(view.files.size()) + ")</h2>\n";
    if (view.files.empty()) {
        page += "<p class=\"muted\">No files in this run yet.</p>\n";
    } else {
        // The run column would repeat this page's own run in each row, so it is off in both calls.
        page += files_table_head(false);
        append_file_rows(page, view.files, false, refresh);
        page += "</table></div>\n";
    }
    page += kTail;
    return page;
}

// Uses start, the beginning of the file's content, only for a refused file, and cases only for a
// processed one.
std::string render_file_page(const FileRecord& file, const CasesOrError& cases,
                             std::string_view start, std::optional<unsigned> refresh) {
    const bool changes = can_change(file);
    std::string page =
        head("File " + file.name + std::string(kService), changes ? refresh : std::nullopt);
    page += "<p><a href=\"/" + query(refresh) + "\">All runs and files</a></p>\n<h1>" +
            html_escape(file.name) + "</h1>\n";
    page += "<p>" + short_id(file.id) + ", " + html_escape(file.org) + " / " +
            html_escape(file.project) + " / " + html_escape(file.repo) + ", uploaded " +
            utc_time(file.uploaded) + " UTC, " +
            (file.run_id.empty() ? std::string("without a run (as the watch mode uploads)")
                                 : "in run " + run_link(file.run_id, refresh)) +
            ".";
    if (changes) {
        page += "<span class=\"muted\">" + reload_note(refresh) + "</span>";
    }
    page += "</p>\n";
    // A file that is not processed has no totals worth showing, so this branch ends the page
    // itself. A refused file shows the reason together with its first lines, so a reader can
    // compare the two.
    if (!file.processed) {
        if (file.error.empty()) {
            page += "<p class=\"muted\">Not processed (yet).</p>\n";
        } else {
            page += refusal_html(file.error);
            const std::string shown = first_lines(start);
            page += "<h2>The file begins</h2>\n";
            page += shown.empty() ? "<p class=\"muted\">The file is empty.</p>\n"
                                  : "<pre>" + shown + "</pre>\n";
        }
        page += kTail;
        return page;
    }
    page += headline(file.totals);
    const std::uint64_t not_passed = file.totals.failures + file.totals.errors;
    page += "<h2>Failed and errored tests (" + std::to_string(not_passed) + ")</h2>\n";
    // The totals belong to the record and are already on the page, so they remain even if the
    // cases cannot be read. The sections after this point all dereference cases and depend on this
    // return.
    if (!cases) {
        page +=
            "<p class=\"bad\">The file's test cases cannot be read: " + html_escape(cases.error()) +
            "</p>\n";
        page += kTail;
        return page;
    }
    if (cases->not_passed.empty()) {
        page += "<p class=\"muted\">None: every test passed or was skipped.</p>\n";
    } else {
        for (const TestCase& failed : cases->not_passed) {
            page += case_html(failed);
        }
        if (cases->more_not_passed > 0) {
            page += "<p class=\"muted\">" + counted(cases->more_not_passed, "more is", "more are") +
                    " not shown.</p>\n";
        }
    }
    // Either source is enough for the section: the totals can name skipped tests that the list
    // does not hold, and the list can hold some that the totals leave out.
    if (file.totals.skipped > 0 || !cases->skipped.empty()) {
        page += "<h2>Skipped tests (" + std::to_string(file.totals.skipped) + ")</h2>\n";
        for (const TestCase& skipped : cases->skipped) {
            page += skipped_html(skipped);
        }
        if (cases->more_skipped > 0) {
            page += "<p class=\"muted\">" + counted(cases->more_skipped, "more is", "more are") +
                    " not shown.</p>\n";
        }
    }
    // Comes last because it is the longest section and repeats, one line each, the cases detailed
    // above.
    page += all_tests_html(*cases, file.totals.tests);
    page += kTail;
    return page;
}

namespace {

// The page for an id the store does not know; `kind` is "file" or "run".
std::string render_not_found(std::string_view kind, std::string_view id,
                             std::optional<unsigned> refresh) {
    // Passes no refresh value, so this page never reloads itself, while the link back still
    // carries the one the reader came with.
    std::string page = head("No such " + std::string(kind) + std::string(kService), std::nullopt);
    page += "<p><a href=\"/" + query(refresh) + "\">All runs and files</a></p>\n";
    // The id is shown in full and escaped, as it need not match anything known. The kind is
    // inserted as it is and must remain one of the callers' fixed words.
    page += "<h1>No " + std::string(kind) + " <code>" + html_escape(id) + "</code></h1>\n";
    page += "<p class=\"muted\">This stand-in has no " + std::string(kind) + " of that id.</p>\n";
    page += kTail;
    return page;
}

}  // namespace

// This and the next function only fix the word for the kind; the shared page stays private to this
// file.
std::string render_file_not_found(std::string_view id, std::optional<unsigned> refresh) {
    return render_not_found("file", id, refresh);
}

std::string render_run_not_found(std::string_view id, std::optional<unsigned> refresh) {
    return render_not_found("run", id, refresh);
}

}  // namespace standin
