// The stand-in's reading of result files: totals, times, cases and why a file is refused.
#include "standin/junit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "support/process.h"

namespace {

// Each call writes the same report.xml in `dir` and truncates it, so a test must be done with one
// document before it writes the next. Binary mode keeps the bytes as given, on which the expected
// line and column numbers depend. The unnamed stream is destroyed at the end of its statement, so
// the text is flushed and the file closed before the path is returned.
std::filesystem::path write_report(const testsupport::TempDir& dir, const std::string& xml) {
    const std::filesystem::path path = dir.path() / "report.xml";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << xml;
    return path;
}

// Times are taken from one level only and never mixed. In the second row the root has none, so the
// suites give 2.915 + 0.487 = 3.402 s, and the case's own 1 s is left out. In the third row the
// cases give 0.412 + 0.000, and the case without the attribute adds nothing.
TEST(StandinJunit, TakesTheTimeFromTheRootElseTheSuitesElseTheCases) {
    struct Case {
        const char* xml;
        // No value means that no usable time was found at any level, which is not the same as a
        // time of 0.
        std::optional<std::uint64_t> time_us;
    } cases[] = {
        // The root's own time includes the suites' set-up, which the cases' do not.
        {R"(<testsuites time="3.402"><testsuite time="2.9"><testcase time="0.1"/></testsuite>
            </testsuites>)",
         3'402'000},
        {R"(<testsuites><testsuite time="2.915"><testcase time="1"/></testsuite>
            <testsuite time="0.487"/></testsuites>)",
         3'402'000},
        {R"(<testsuite><testcase time="0.412"/><testcase time="0.000"/><testcase/></testsuite>)",
         412'000},
        {R"(<testsuite tests="3"/>)", std::nullopt},
        // A time that is not a plain decimal number of seconds counts as none.
        {R"(<testsuite time="1,5"><testcase time="abc"/><testcase time="-1"/></testsuite>)",
         std::nullopt},
    };
    testsupport::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        auto totals = standin::count_junit_file(write_report(dir, c.xml));
        // ASSERT ends the test here, before a failed result would be dereferenced below.
        ASSERT_TRUE(totals) << totals.error();
        EXPECT_EQ(totals->time_us, c.time_us);
    }
}

// Values are whole microseconds: 4.917 becomes 4'917'000, while 0.0000004 s is 0.4 µs and becomes
// 0, still a valid time. An exponent, a sign, a blank, a comma or an empty text gives no value.
TEST(StandinJunit, ReadsSecondsOnlyAsPlainDecimals) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> us;
    } cases[] = {
        {"4.917", 4'917'000},  {"0", 0},
        {"0.0000004", 0},      {"12", 12'000'000},
        {"", std::nullopt},    {" 1", std::nullopt},
        {"1e3", std::nullopt}, {"-1", std::nullopt},
        {"nan", std::nullopt}, {"1,5", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(standin::parse_seconds(c.text), c.us);
    }
}

// A reader of the page learns what the stand-in expected and what it found, and where.
TEST(StandinJunit, SaysWhatWasExpectedAndWhatWasFound) {
    struct Case {
        std::string xml;
        std::string reason;
    } cases[] = {
        {"", "expected an XML element <testsuites> or <testsuite>, found an empty file"},
        {"\n  \n",
         "expected an XML element <testsuites> or <testsuite>, found a file of blank lines"},
        {"{\"tests\": 3}\n",
         "expected an XML element <testsuites> or <testsuite>, found text that is not XML at "
         "line 1, column 1: {\"tests\": 3}"},
        {"<?xml version=\"1.0\"?>\n",
         "expected an XML element <testsuites> or <testsuite>, found no element at all, only "
         "<?xml version=\"1.0\"?>"},
        {"<testsuite>\n  <testcase name=\"a\">\n",
         "expected the end tags of the elements still open, found the end of the file at line 3, "
         "column 1: the file is cut short"},
        {"<testsuite>\n<testcase></testsuit>\n",
         "expected the end tag of the element that is open, found </testsuit> at line 2, column "
         "11"},
        {"<testsuite>\n  <testcase name=a/>\n",
         "expected well-formed XML, found a broken attribute at line 2, column 18: <testcase "
         "name=a/>"},
        {"<report><testcase/></report>",
         "root element is <report>, not <testsuites> or <testsuite>"},
    };
    testsupport::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        const std::filesystem::path path = write_report(dir, c.xml);
        auto totals = standin::count_junit_file(path);
        ASSERT_FALSE(totals);
        EXPECT_EQ(totals.error(), c.reason);
        // The listing function has to refuse the same file with the very same words as the
        // counting one, so that a reader never meets two explanations for one file.
        auto cases_read = standin::cases_of_file(path, 10, 10);
        ASSERT_FALSE(cases_read);
        EXPECT_EQ(cases_read.error(), c.reason);
    }
}

// The five cases cover each outcome: one passed, one failed, one errored and two skipped, with and
// without a time or a message.
TEST(StandinJunit, ListsCasesInOrderWithTheirOutcomeTimeAndReason) {
    testsupport::TempDir dir;
    const std::filesystem::path path = write_report(dir, R"(<testsuites>
  <testsuite name="pay">
    <testcase classname="Card" name="ok" time="0.233"/>
    <testcase classname="Card" name="declined" time="0.118"><failure message="m1"/></testcase>
    <testcase classname="Card" name="gateway"><error type="IOError" message="m2">trace</error></testcase>
    <testcase classname="Refund" name="currency" time="0"><skipped message="no sandbox"/></testcase>
    <testcase classname="Refund" name="later"><skipped/></testcase>
  </testsuite>
</testsuites>)");
    // The first limit holds for the failed or errored list and for the skipped list separately,
    // the second for the list of all cases.
    auto cases = standin::cases_of_file(path, 1, 3);
    ASSERT_TRUE(cases) << cases.error();
    // At most one of each list, at most three of all; the rest are counted.
    ASSERT_EQ(cases->not_passed.size(), 1u);
    EXPECT_EQ(cases->not_passed[0].name, "declined");
    EXPECT_EQ(cases->not_passed[0].outcome, standin::Outcome::failed);
    EXPECT_EQ(cases->not_passed[0].message, "m1");
    EXPECT_EQ(cases->not_passed[0].time_us, 118'000u);
    // This is "gateway", the errored case: failed and errored cases share one list and one limit.
    EXPECT_EQ(cases->more_not_passed, 1u);
    ASSERT_EQ(cases->skipped.size(), 1u);
    EXPECT_EQ(cases->skipped[0].name, "currency");
    EXPECT_EQ(cases->skipped[0].message, "no sandbox");
    // The suite's name comes from the enclosing element, not from the case.
    EXPECT_EQ(cases->skipped[0].suite, "pay");
    EXPECT_EQ(cases->more_skipped, 1u);
    ASSERT_EQ(cases->all.size(), 3u);
    EXPECT_EQ(cases->all[0].name, "ok");
    EXPECT_EQ(cases->all[0].outcome, standin::Outcome::passed);
    // "gateway" found no room in `not_passed` but is listed here: the limits work independently of
    // each other.
    EXPECT_EQ(cases->all[2].outcome, standin::Outcome::errored);
    // A case without a time attribute has no time, whereas a written "0" would be a time.
    EXPECT_EQ(cases->all[2].time_us, std::nullopt);
    // Five cases less the three listed.
    EXPECT_EQ(cases->more_all, 2u);
}

}  // namespace
