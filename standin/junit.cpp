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

Totals totals_from_attributes(const pugi::xml_node& node) {
    return Totals{
        .tests = node.attribute("tests").as_ullong(),
        .failures = node.attribute("failures").as_ullong(),
        .errors = node.attribute("errors").as_ullong(),
        .skipped = node.attribute("skipped").as_ullong(),
    };
}

}  // namespace

std::expected<Totals, std::string> count_junit_file(const std::filesystem::path& path) {
    pugi::xml_document document;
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
    Totals totals = count_testcases(root);
    if (totals.tests > 0) {
        return totals;
    }
    if (name == "testsuites" && !root.attribute("tests")) {
        for (pugi::xml_node suite : root.children("testsuite")) {
            totals += totals_from_attributes(suite);
        }
        return totals;
    }
    return totals_from_attributes(root);
}

}  // namespace standin
