// Counting the test cases of a JUnit XML result file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace standin {

/// How many tests a result file holds, and how they ended.
struct Totals {
    std::uint64_t tests = 0;
    std::uint64_t failures = 0;
    std::uint64_t errors = 0;
    std::uint64_t skipped = 0;

    Totals& operator+=(const Totals& other);
};

/// The totals of a JUnit XML file whose root is <testsuites> or <testsuite>. Every <testcase>
/// at any depth counts once: as a failure when it has a <failure> child, else as an error with
/// an <error> child, else as skipped with a <skipped> child. A file without any <testcase>
/// falls back to the tests/failures/errors/skipped attributes of the root (or, for a
/// <testsuites> root without them, the sum over its <testsuite> children). The error says why
/// the file is not JUnit XML.
std::expected<Totals, std::string> count_junit_file(const std::filesystem::path& path);

/// A test case of a result file that did not pass: it has a <failure> or an <error> child.
struct FailedCase {
    std::string suite;      // the name of the nearest enclosing <testsuite>; may be empty
    std::string classname;  // the case's classname attribute
    std::string name;       // the case's name attribute
    bool error = false;     // an <error> rather than a <failure>
    std::string type;       // the failure's type attribute, such as an exception's class
    std::string message;    // its message attribute
    std::string text;       // its text: most often a stack trace or an assertion's output
};

/// The failed and errored cases of a result file, in document order.
struct FailedCases {
    std::vector<FailedCase> cases;  // the first `limit`
    std::uint64_t more = 0;         // how many more there are beyond those
};

/// The failed and errored test cases of a JUnit XML file (a case counts once, as a failure when
/// it has both children, as count_junit_file counts it), at most `limit` of them. The error says
/// why the file cannot be read as JUnit XML.
std::expected<FailedCases, std::string> failed_cases_of_file(const std::filesystem::path& path,
                                                             std::size_t limit);

}  // namespace standin
