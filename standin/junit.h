// Counting the test cases of a JUnit XML result file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace standin {

/// How many tests a result file holds, how they ended and how long they took.
struct Totals {
    std::uint64_t tests = 0;
    std::uint64_t failures = 0;
    std::uint64_t errors = 0;
    std::uint64_t skipped = 0;
    /// The run time in microseconds, from the XML's time attributes; nothing when the file
    /// (or every file summed) gives none.
    std::optional<std::uint64_t> time_us;

    Totals& operator+=(const Totals& other);
};

/// The totals of a JUnit XML file whose root is <testsuites> or <testsuite>. Every <testcase>
/// at any depth counts once: as a failure when it has a <failure> child, else as an error with
/// an <error> child, else as skipped with a <skipped> child. A file without any <testcase>
/// falls back to the tests/failures/errors/skipped attributes of the root (or, for a
/// <testsuites> root without them, the sum over its <testsuite> children). The time is the
/// root's time attribute, else the sum over the root's <testsuite> children, else the sum over
/// the test cases. The error says, in plain words, what was expected and what was found.
std::expected<Totals, std::string> count_junit_file(const std::filesystem::path& path);

/// How a test case ended.
enum class Outcome { passed, failed, errored, skipped };

/// One <testcase> of a result file.
struct TestCase {
    std::string suite;      // the name of the nearest enclosing <testsuite>; may be empty
    std::string classname;  // the case's classname attribute
    std::string name;       // the case's name attribute
    Outcome outcome = Outcome::passed;
    std::string type;     // the failure's, error's or skip's type attribute, such as a class
    std::string message;  // its message attribute
    std::string text;     // its text: most often a stack trace or an assertion's output
    std::optional<std::uint64_t> time_us;  // the case's time attribute
};

/// A file's test cases as its page shows them, each list in document order.
struct FileCases {
    std::vector<TestCase> not_passed;  // failed and errored: the first `limit`
    std::uint64_t more_not_passed = 0;
    std::vector<TestCase> skipped;  // the first `limit`
    std::uint64_t more_skipped = 0;
    /// Every case, without its text: the first `all_limit`.
    std::vector<TestCase> all;
    std::uint64_t more_all = 0;
};

/// The test cases of a JUnit XML file (a case counts once, as a failure when it has both
/// children, as count_junit_file counts it). The error is count_junit_file's.
std::expected<FileCases, std::string> cases_of_file(const std::filesystem::path& path,
                                                    std::size_t limit, std::size_t all_limit);

/// A time attribute's seconds ("4.917") in microseconds; nothing when it is not a
/// non-negative decimal number.
std::optional<std::uint64_t> parse_seconds(std::string_view text);

}  // namespace standin
