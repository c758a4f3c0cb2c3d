// The stand-in's read-only status page for people: the runs and files it has received.
#include "page.h"

#include <time.h>

#include <cstdint>
#include <ranges>

namespace standin {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Kept inline so that the page is one self-contained reply; the page's security policy
// allows inline style and nothing else.
constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>quillmoor-standin</title>
<style>
body { font-family: system-ui, sans-serif; margin: 1.5rem; color: #1d1d1f; background: #fff; }
table { border-collapse: collapse; margin-bottom: 1.5rem; }
th, td { border-bottom: 1px solid #ddd; padding: 0.3rem 0.6rem; text-align: left; }
th { background: #f3f3f5; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
.open { color: #0a6b2d; }
.muted { color: #777; }
.bad { color: #b00020; font-weight: 600; }
</style>
</head>
<body>
<h1>quillmoor-standin</h1>
<p>What this stand-in has received since it started, newest first. Reload to see more.</p>
)";

constexpr std::string_view kTail = "</body>\n</html>\n";

// The length of the well-formed UTF-8 sequence that `text` starts with, 0 when it starts with
// a byte that is not part of one (RFC 3629: no overlong forms, surrogates or code points past
// U+10FFFF).
std::size_t utf8_sequence_length(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3;
        second_low = 0xA0;
    } else if (lead == 0xED) {
        length = 3;
        second_high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        length = 3;
    } else if (lead == 0xF0) {
        length = 4;
        second_low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        length = 4;
    } else if (lead == 0xF4) {
        length = 4;
        second_high = 0x8F;
    } else {
        return 0;
    }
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
    auto lead = static_cast<unsigned char>(sequence[0]);
    if (sequence.size() == 1) {
        return lead < 0x20 || lead == 0x7F;
    }
    return lead == 0xC2 && static_cast<unsigned char>(sequence[1]) <= 0x9F;
}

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

std::string number_cell(std::uint64_t value, bool alarming) {
    return std::string("<td class=\"n") + (alarming && value > 0 ? " bad" : "") + "\">" +
           std::to_string(value) + "</td>";
}

void append_runs(std::string& page, const std::vector<RunSummary>& runs) {
    page += "<h2>Runs (" + std::to_string(runs.size()) + ")</h2>\n";
    if (runs.empty()) {
        page += "<p class=\"muted\">No runs yet.</p>\n";
        return;
    }
    page +=
        "<table>\n<tr><th>Run</th><th>Organization / project</th><th>Status</th>"
        "<th>Created (UTC)</th><th>Files</th></tr>\n";
    for (const RunSummary& run : runs | std::views::reverse) {
        const bool open = run.status == RunStatus::open;
        page += "<tr><td><code>" + html_escape(run.id) + "</code></td><td>" + html_escape(run.org) +
                " / " + html_escape(run.project) + "</td>" +
                (open ? "<td class=\"open\">open</td>" : "<td>closed</td>") + "<td>" +
                utc_time(run.created) + "</td>" + number_cell(run.file_count, false) + "</tr>\n";
    }
    page += "</table>\n";
}

void append_files(std::string& page, const std::vector<FileRecord>& files) {
    page += "<h2>Files (" + std::to_string(files.size()) + ")</h2>\n";
    if (files.empty()) {
        page += "<p class=\"muted\">No files yet.</p>\n";
        return;
    }
    page +=
        "<table>\n<tr><th>File</th><th>Id</th><th>Organization / project / repository</th>"
        "<th>Run</th><th>Uploaded (UTC)</th><th>Processed</th><th>Tests</th><th>Failures</th>"
        "<th>Errors</th><th>Skipped</th></tr>\n";
    for (const FileRecord& file : files | std::views::reverse) {
        page += "<tr><td>" + html_escape(file.name) + "</td><td><code>" + html_escape(file.id) +
                "</code></td><td>" + html_escape(file.org) + " / " + html_escape(file.project) +
                " / " + html_escape(file.repo) + "</td><td>" +
                (file.run_id.empty() ? "<span class=\"muted\">no run</span>"
                                     : "<code>" + html_escape(file.run_id) + "</code>") +
                "</td><td>" + utc_time(file.uploaded) + "</td>";
        if (file.processed) {
            page += "<td>yes</td>" + number_cell(file.totals.tests, false) +
                    number_cell(file.totals.failures, true) +
                    number_cell(file.totals.errors, true) + number_cell(file.totals.skipped, false);
        } else {
            page += "<td class=\"muted\">no</td><td colspan=\"4\"></td>";
        }
        page += "</tr>\n";
    }
    page += "</table>\n";
}

}  // namespace

std::string html_escape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    while (!text.empty()) {
        std::size_t length = utf8_sequence_length(text);
        if (length == 0) {
            escaped += kReplacement;
            text.remove_prefix(1);
            continue;
        }
        std::string_view sequence = text.substr(0, length);
        text.remove_prefix(length);
        if (is_control(sequence)) {
            escaped += kReplacement;
            continue;
        }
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

std::string render_page(const Snapshot& snapshot) {
    std::string page(kHead);
    append_runs(page, snapshot.runs);
    append_files(page, snapshot.files);
    page += kTail;
    return page;
}

}  // namespace standin
