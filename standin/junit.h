// Counting the test cases of a JUnit XML result file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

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

}  // namespace standin
