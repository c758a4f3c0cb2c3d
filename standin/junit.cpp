// Counting the test cases of a JUnit XML result file.
#include "junit.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <pugixml.hpp>
#include <string_view>
#include <vector>

namespace standin {

namespace {

// The sum stays empty until a first time arrives, so "no time given" remains distinct from zero:
// nothing plus nothing is nothing, nothing plus 0 is 0, and 5 plus nothing is still 5.
void add_time(std::optional<std::uint64_t>& sum, std::optional<std::uint64_t> part) {
    if (part) {
        sum = sum.value_or(0) + *part;
    }
}

}  // namespace

// Counts add plainly, while the time goes through add_time, so one summand without a time leaves
// the other's in place.
Totals& Totals::operator+=(const Totals& other) {
    tests += other.tests;
    failures += other.failures;
    errors += other.errors;
    skipped += other.skipped;
    add_time(time_us, other.time_us);
    return *this;
}

// Accepts the text only when the whole of it is one number. "4.917" gives 4917000, while "1,234.5"
// stops at the comma, "1e3" stops at the "e" because the format is fixed, and a leading blank or
// "+" is refused; all of these give nothing.
std::optional<std::uint64_t> parse_seconds(std::string_view text) {
    double seconds = 0;
    auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
    // A day is far beyond any test run; the bound also keeps the conversion defined.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        !(seconds >= 0) || seconds > 86400.0 * 365) {
        return std::nullopt;
    }
    // Rounds rather than truncates, because a decimal fraction such as 4.917 has no exact double
    // and its product may fall just below the whole number.
    return static_cast<std::uint64_t>(std::llround(seconds * 1e6));
}

namespace {

// A missing attribute and one that parse_seconds refuses look the same to callers: both give
// nothing, so neither turns into a time of zero.
std::optional<std::uint64_t> time_of(const pugi::xml_node& node) {
    pugi::xml_attribute time = node.attribute("time");
    return time ? parse_seconds(time.value()) : std::nullopt;
}

// The order of the tests is the rule for a case with several of these children: failure wins over
// error, and error over skipped. Both cases_of_file and count_junit_file rely on it, so their
// numbers agree.
Outcome outcome_of(const pugi::xml_node& testcase) {
    if (testcase.child("failure")) {
        return Outcome::failed;
    }
    if (testcase.child("error")) {
        return Outcome::errored;
    }
    if (testcase.child("skipped")) {
        return Outcome::skipped;
    }
    return Outcome::passed;
}

// Calls `visit` for every <testcase> under `root`, in document order. A walk without
// recursion: suites nest to any depth in some generators' output.
template <typename Visit>
void for_each_testcase(const pugi::xml_node& root, Visit visit) {
    // Nodes still to be looked at, the next one at the back.
    std::vector<pugi::xml_node> pending{root};
    while (!pending.empty()) {
        pugi::xml_node node = pending.back();
        pending.pop_back();
        // A test case is not searched for further cases inside it. The root itself is never
        // visited, only what is under it.
        if (node != root && std::string_view(node.name()) == "testcase") {
            visit(node);
            continue;
        }
        std::vector<pugi::xml_node> children;
        for (pugi::xml_node child : node.children()) {
            if (child.type() == pugi::node_element) {
                children.push_back(child);
            }
        }
        // Added in reverse, so that the first child ends up at the back and is taken next. With
        // children A and B, A and everything under it is done before B, which gives document
        // order.
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
}

// A missing or non-numeric count attribute reads as 0, so the counts alone cannot tell "none" from
// "not stated".
Totals totals_from_attributes(const pugi::xml_node& node) {
    return Totals{
        .tests = node.attribute("tests").as_ullong(),
        .failures = node.attribute("failures").as_ullong(),
        .errors = node.attribute("errors").as_ullong(),
        .skipped = node.attribute("skipped").as_ullong(),
        .time_us = time_of(node),
    };
}

// The bytes of a file, for saying where it is broken.
std::string read_bytes(const std::filesystem::path& path) {
    // A file that cannot be opened gives an empty string, not an error.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// What stands at `offset`: from the '<' that starts the markup there (when it is on the same
// line and near), to its '>' or the end of the line, at most a few dozen bytes.
std::string found_at(std::string_view bytes, std::size_t offset) {
    // Limits both how far back the '<' may lie and how many bytes are returned.
    constexpr std::size_t kShown = 40;
    std::size_t start = offset;
    // Finds a '<' at `offset` itself too. For "<a b=1>" and offset 5 the start moves back to 0 and
    // the whole tag is returned. `offset` must not lie beyond the end of `bytes`, or the substr at
    // the end throws.
    std::size_t back = bytes.rfind('<', offset);
    if (back != std::string_view::npos && offset - back < kShown &&
        bytes.substr(back, offset - back).find('\n') == std::string_view::npos) {
        start = back;
    }
    std::size_t end = start;
    while (end < bytes.size() && end - start < kShown && bytes[end] != '\n' && bytes[end] != '\r') {
        // Steps past the byte before testing it, so the closing '>' is part of the result.
        ++end;
        if (bytes[end - 1] == '>') {
            break;
        }
    }
    return std::string(bytes.substr(start, end - start));
}

// "line 3, column 5" of a byte offset; columns count bytes.
std::string position_of(std::string_view bytes, std::size_t offset) {
    offset = std::min(offset, bytes.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (bytes[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
}

// The part of well-formed XML that the parser found broken, in words.
std::string_view broken_part(pugi::xml_parse_status status) {
    switch (status) {
        case pugi::status_unrecognized_tag:
            return "a \"<\" that starts no tag";
        case pugi::status_bad_pi:
            return "a broken <?...?> declaration";
        case pugi::status_bad_comment:
            return "a broken comment";
        case pugi::status_bad_cdata:
            return "a broken CDATA section";
        case pugi::status_bad_doctype:
            return "a broken <!DOCTYPE ...>";
        case pugi::status_bad_pcdata:
            return "broken text";
        case pugi::status_bad_start_element:
            return "a broken start tag";
        case pugi::status_bad_attribute:
            return "a broken attribute";
        case pugi::status_bad_end_element:
            return "a broken end tag";
        default:
            return "something else";
    }
}

// Why a file is not XML, as a reader of the page needs it: what was expected and what the
// file holds instead, and where.
std::string parse_failure(const std::filesystem::path& path, const pugi::xml_parse_result& parsed) {
    // Failures to read the file or to find memory come first, since the messages further down
    // quote the file's bytes, which are read again from disk.
    if (parsed.status == pugi::status_file_not_found || parsed.status == pugi::status_io_error) {
        return "the stand-in cannot read its copy of the file";
    }
    if (parsed.status == pugi::status_out_of_memory) {
        return "the file is too large for the stand-in to read";
    }
    const std::string bytes = read_bytes(path);
    // The parser's offset is signed; a negative one would become a huge number in the cast, so it
    // is raised to 0 first.
    const auto offset = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, parsed.offset));
    constexpr std::string_view kElement = "expected an XML element <testsuites> or <testsuite>";
    if (parsed.status == pugi::status_no_document_element) {
        std::size_t first = bytes.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) {
            return std::string(kElement) + ", found " +
                   (bytes.empty() ? "an empty file" : "a file of blank lines");
        }
        if (bytes[first] != '<') {
            return std::string(kElement) + ", found text that is not XML at " +
                   position_of(bytes, first) + ": " + found_at(bytes, first);
        }
        // Reached when the file starts with markup but has no element, for example only a
        // declaration or a comment.
        return std::string(kElement) + ", found no element at all, only " + found_at(bytes, first);
    }
    if (parsed.status == pugi::status_end_element_mismatch) {
        // Either an end tag of another element, or none at all before the end of the file.
        const std::size_t tag = bytes.rfind('<', std::min(offset, bytes.size()));
        if (tag == std::string::npos || bytes.compare(tag, 2, "</") != 0) {
            return "expected the end tags of the elements still open, found the end of the "
                   "file at " +
                   position_of(bytes, bytes.size()) + ": the file is cut short";
        }
        return "expected the end tag of the element that is open, found " + found_at(bytes, tag) +
               " at " + position_of(bytes, tag);
    }
    // At the end of the file there are no bytes left to quote, so the message gives only the
    // position.
    if (offset >= bytes.size()) {
        return "expected well-formed XML, found " + std::string(broken_part(parsed.status)) +
               " cut short by the end of the file at " + position_of(bytes, bytes.size());
    }
    return "expected well-formed XML, found " + std::string(broken_part(parsed.status)) + " at " +
           position_of(bytes, offset) + ": " + found_at(bytes, offset);
}

// The root of a JUnit XML document, or why the file is not one.
std::expected<pugi::xml_node, std::string> load_junit(const std::filesystem::path& path,
                                                      pugi::xml_document& document) {
    pugi::xml_parse_result parsed = document.load_file(path.c_str());
    if (!parsed) {
        return std::unexpected(parse_failure(path, parsed));
    }
    pugi::xml_node root = document.document_element();
    std::string_view name = root.name();
    // This check also ensures that the root handed to for_each_testcase is not itself a
    // <testcase>, which that walk would pass over.
    if (name != "testsuites" && name != "testsuite") {
        return std::unexpected("root element is <" + std::string(name) +
                               ">, not <testsuites> or <testsuite>");
    }
    // The node is only a handle into `document`, so the caller owns the document and must keep it
    // alive while it uses the node.
    return root;
}

// Climbs from the case to the root and stops at the nearest <testsuite>, even when that one has no
// name: the result is then empty, not the name of a suite further out. A <testsuites> element does
// not match.
std::string suite_of(pugi::xml_node testcase) {
    for (pugi::xml_node node = testcase.parent(); node; node = node.parent()) {
        if (std::string_view(node.name()) == "testsuite") {
            return node.attribute("name").as_string();
        }
    }
    return "";
}

}  // namespace

std::expected<FileCases, std::string> cases_of_file(const std::filesystem::path& path,
                                                    std::size_t limit, std::size_t all_limit) {
    pugi::xml_document document;
    auto root = load_junit(path, document);
    if (!root) {
        return std::unexpected(root.error());
    }
    FileCases found;
    for_each_testcase(*root, [&](const pugi::xml_node& node) {
        TestCase testcase{
            .suite = suite_of(node),
            .classname = node.attribute("classname").as_string(),
            .name = node.attribute("name").as_string(),
            .outcome = outcome_of(node),
            .type = {},
            .message = {},
            .text = {},
            .time_us = time_of(node),
        };
        // The copy for the full list is taken before type, message and text are filled in, so a
        // long list does not carry every stack trace.
        if (found.all.size() < all_limit) {
            found.all.push_back(testcase);
        } else {
            ++found.more_all;
        }
        // Indexed by the numeric value of Outcome, so the order here must follow the enum: passed
        // 0, failed 1, errored 2, skipped 3.
        static constexpr const char* kChild[] = {"", "failure", "error", "skipped"};
        if (testcase.outcome == Outcome::passed) {
            return;
        }
        const bool skipped = testcase.outcome == Outcome::skipped;
        std::vector<TestCase>& list = skipped ? found.skipped : found.not_passed;
        std::uint64_t& more = skipped ? found.more_skipped : found.more_not_passed;
        // The limit holds for each list on its own. With a limit of 2 and five failures, two are
        // listed and more_not_passed ends at 3.
        if (list.size() >= limit) {
            ++more;
            return;
        }
        pugi::xml_node detail = node.child(kChild[static_cast<int>(testcase.outcome)]);
        testcase.type = detail.attribute("type").as_string();
        testcase.message = detail.attribute("message").as_string();
        testcase.text = detail.text().as_string();
        list.push_back(std::move(testcase));
    });
    return found;
}

std::expected<Totals, std::string> count_junit_file(const std::filesystem::path& path) {
    pugi::xml_document document;
    auto loaded = load_junit(path, document);
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    pugi::xml_node root = *loaded;
    std::string_view name = root.name();
    Totals totals;
    std::optional<std::uint64_t> case_time;
    for_each_testcase(root, [&](const pugi::xml_node& node) {
        ++totals.tests;
        switch (outcome_of(node)) {
            case Outcome::failed:
                ++totals.failures;
                break;
            case Outcome::errored:
                ++totals.errors;
                break;
            case Outcome::skipped:
                ++totals.skipped;
                break;
            case Outcome::passed:
                break;
        }
        add_time(case_time, time_of(node));
    });
    // The suites' own times include their set-up and tear-down, which the cases' do not.
    std::optional<std::uint64_t> suite_time = time_of(root);
    // Only direct children are summed, so the time of a suite nested deeper is not added on top of
    // its parent's.
    if (!suite_time && name == "testsuites") {
        for (pugi::xml_node suite : root.children("testsuite")) {
            add_time(suite_time, time_of(suite));
        }
    }
    // The attributes count only when the walk found no case at all; they are never mixed with
    // counted cases.
    if (totals.tests == 0) {
        if (name == "testsuites" && !root.attribute("tests")) {
            for (pugi::xml_node suite : root.children("testsuite")) {
                totals += totals_from_attributes(suite);
            }
        } else {
            totals = totals_from_attributes(root);
        }
    }
    // Set last, because the fallback above writes its own time into the totals. Suites of 1.5 and
    // 2 seconds under a root without a time give 3500000, whatever their cases add up to.
    totals.time_us = suite_time ? suite_time : case_time;
    return totals;
}

}  // namespace standin
