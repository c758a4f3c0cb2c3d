// Counting the test cases of a JUnit XML result file.
#include "junit.h"

#include <pugixml.hpp>
#include <string_view>
#include <vector>

namespace standin {

Totals& Totals::operator+=(const Totals& other) {
    tests += other.tests;
    failures += other.failures;
    errors += other.errors;
    skipped += other.skipped;
    return *this;
}

namespace {

// Counts the cases below `root`, not `root` itself; a testcase is not descended into, so nothing
// inside it is counted again.
Totals count_testcases(const pugi::xml_node& root) {
    Totals totals;
    // A walk without recursion: suites nest to any depth in some generators' output.
    std::vector<pugi::xml_node> pending{root};
    while (!pending.empty()) {
        pugi::xml_node node = pending.back();
        pending.pop_back();
        for (pugi::xml_node child : node.children()) {
            if (child.type() != pugi::node_element) {
                continue;
            }
            if (std::string_view(child.name()) != "testcase") {
                pending.push_back(child);
                continue;
            }
            ++totals.tests;
            // A missing child gives a null node, which tests false. The chain puts a case in one
            // group at most: with both a failure and an error it adds 1 to tests and 1 to
            // failures.
            if (child.child("failure")) {
                ++totals.failures;
            } else if (child.child("error")) {
                ++totals.errors;
            } else if (child.child("skipped")) {
                ++totals.skipped;
            }
        }
    }
    return totals;
}

// A missing attribute reads as 0, so a suite that leaves out skipped still gives usable totals.
Totals totals_from_attributes(const pugi::xml_node& node) {
    return Totals{
        .tests = node.attribute("tests").as_ullong(),
        .failures = node.attribute("failures").as_ullong(),
        .errors = node.attribute("errors").as_ullong(),
        .skipped = node.attribute("skipped").as_ullong(),
    };
}

// The root of a JUnit XML document, or why the file is not one.
std::expected<pugi::xml_node, std::string> load_junit(const std::filesystem::path& path,
                                                      pugi::xml_document& document) {
    // The node returned below is a handle into `document`, so the caller owns the document and
    // must keep it alive while using the node.
    pugi::xml_parse_result parsed = document.load_file(path.c_str());
    if (!parsed) {
        return std::unexpected(std::string(parsed.description()) + " at offset " +
                               std::to_string(parsed.offset));
    }
    pugi::xml_node root = document.document_element();
    std::string_view name = root.name();
    if (name != "testsuites" && name != "testsuite") {
        return std::unexpected("root element is <" + std::string(name) +
                               ">, not <testsuites> or <testsuite>");
    }
    return root;
}

// The walk stops at the nearest testsuite even if that one has no name; the result is then empty,
// not an outer suite's name.
std::string suite_of(pugi::xml_node testcase) {
    for (pugi::xml_node node = testcase.parent(); node; node = node.parent()) {
        if (std::string_view(node.name()) == "testsuite") {
            return node.attribute("name").as_string();
        }
    }
    return "";
}

}  // namespace

std::expected<FailedCases, std::string> failed_cases_of_file(const std::filesystem::path& path,
                                                             std::size_t limit) {
    pugi::xml_document document;
    auto root = load_junit(path, document);
    if (!root) {
        return std::unexpected(root.error());
    }
    FailedCases found;
    // Document order, without recursion: suites nest to any depth in some generators' output.
    std::vector<pugi::xml_node> pending{*root};
    while (!pending.empty()) {
        pugi::xml_node node = pending.back();
        pending.pop_back();
        if (std::string_view(node.name()) != "testcase") {
            std::vector<pugi::xml_node> children;
            for (pugi::xml_node child : node.children()) {
                if (child.type() == pugi::node_element) {
                    children.push_back(child);
                }
            }
            // Pushed in reverse so that the first child is popped first: children A, B, C go on as
            // C, B, A, and A's whole subtree is handled before B.
            pending.insert(pending.end(), children.rbegin(), children.rend());
            continue;
        }
        pugi::xml_node outcome = node.child("failure");
        // Must be set before `outcome` is looked up again, as afterwards a found error would look
        // the same as a found failure.
        const bool error = !outcome;
        if (error) {
            outcome = node.child("error");
        }
        if (!outcome) {
            continue;
        }
        // Tested after the outcome, so passing cases take no place: with limit 2 and five failed
        // cases, two are stored and `more` ends at 3. The walk goes on past the limit to get that
        // number.
        if (found.cases.size() >= limit) {
            ++found.more;
            continue;
        }
        // The fields are copied into strings because `document`, which holds the parsed text, is
        // gone once the function returns.
        found.cases.push_back(FailedCase{
            .suite = suite_of(node),
            .classname = node.attribute("classname").as_string(),
            .name = node.attribute("name").as_string(),
            .error = error,
            .type = outcome.attribute("type").as_string(),
            .message = outcome.attribute("message").as_string(),
            .text = outcome.text().as_string(),
        });
    }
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
    Totals totals = count_testcases(root);
    // The attributes are consulted only when no testcase was found, so counted cases win over a
    // summary that disagrees.
    if (totals.tests > 0) {
        return totals;
    }
    // Sums direct children only: suites with tests 3 and 4 give 7, and suites nested inside them
    // are not added on top. A root that has a tests attribute, even 0, is read itself instead.
    if (name == "testsuites" && !root.attribute("tests")) {
        for (pugi::xml_node suite : root.children("testsuite")) {
            totals += totals_from_attributes(suite);
        }
        return totals;
    }
    return totals_from_attributes(root);
}

}  // namespace standin
