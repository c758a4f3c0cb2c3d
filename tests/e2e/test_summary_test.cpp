// The summary that ends `make test`, read from the suites' ctest results (JUnit XML).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/process.h"

namespace testsupport {
namespace {

// ctest's results: a GoogleTest test skipped with its reason, one ctest skipped (disabled), one
// failed and one passed.
const char kMixed[] = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="4" failures="1" disabled="1" skipped="1">
	<testcase name="UploadTest.ALargeFile" classname="UploadTest.ALargeFile" time="0.1" status="notrun">
		<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
		<system-out>[ RUN      ] UploadTest.ALargeFile
tests/e2e/upload_test.cpp:287: Skipped
peak memory is &lt;not&gt; comparable
under AddressSanitizer &amp; UBSan

[  SKIPPED ] UploadTest.ALargeFile (0 ms)
</system-out>
	</testcase>
	<testcase name="Old.One" classname="Old.One" time="0" status="disabled">
		<skipped message="Disabled"/>
		<system-out></system-out>
	</testcase>
	<testcase name="Page.Fails" classname="Page.Fails" time="0.2" status="fail">
		<failure message=""/>
		<system-out>[  FAILED  ] Page.Fails</system-out>
	</testcase>
	<testcase name="Page.Passes" classname="Page.Passes" time="0.2" status="run">
		<system-out></system-out>
	</testcase>
</testsuite>
)xml";

// Two passing tests and nothing else. The cases below reuse this one file under several labels, so
// each use adds 2 to the passed total.
const char kPassed[] = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="2" failures="0" disabled="0" skipped="0">
	<testcase name="A.One" classname="A.One" time="0.1" status="run">
		<system-out></system-out>
	</testcase>
	<testcase name="A.Two" classname="A.Two" time="0.1" status="run">
		<system-out></system-out>
	</testcase>
</testsuite>
)xml";

// Each entry is one "label=path" argument and goes to the script unsplit, so a label may hold a
// space, as "fuzz smoke" does.
RunResult summarise(const std::vector<std::string>& suites) {
    RunOptions options;
    options.args = {DRAVEL_SOURCE_DIR "/tools/test-summary.sh"};
    options.args.insert(options.args.end(), suites.begin(), suites.end());
    return run_process("/bin/bash", options);
}

TEST(TestSummary, CountsEachSuiteNamesEachSkipWithItsReasonAndEndsWithTheTotals) {
    TempDir work;
    const std::string mixed = (work.path() / "mixed.xml").string();
    const std::string passed = (work.path() / "passed.xml").string();
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the script reads it.
    std::ofstream(mixed) << kMixed;
    std::ofstream(passed) << kPassed;

    // Nothing writes the ".none" path, so the third suite stands for one that left no results
    // file.
    RunResult failing = summarise(
        {"plain=" + passed, "AddressSanitizer+UBSan=" + mixed, "fuzz smoke=" + mixed + ".none"});
    // A failed test and a suite without results are both present here, so this status does not
    // show which of the two caused it.
    EXPECT_EQ(failing.exit_status, 1);
    // The disabled test counts as skipped: of the 4 in the mixed file, 1 failed and 2 were
    // skipped, which leaves 1 passed, and 2 + 1 gives the total of 3. The GoogleTest reason is its
    // two output lines joined by a space with the XML entities decoded; Old.One has no output, so
    // its message attribute serves instead. Counts line up two spaces after the longest label.
    EXPECT_EQ(failing.out,
              "\nSummary of the suites:\n"
              "  plain:                   2 passed, 0 failed, 0 skipped\n"
              "  AddressSanitizer+UBSan:  1 passed, 1 failed, 2 skipped\n"
              "  fuzz smoke:              did not run to its end: no " +
                  mixed +
                  ".none\n"
                  "Skipped tests, and why:\n"
                  "  AddressSanitizer+UBSan: UploadTest.ALargeFile: peak memory is <not> "
                  "comparable under AddressSanitizer & UBSan\n"
                  "  AddressSanitizer+UBSan: Old.One: Disabled\n"
                  "tests: 3 passed, 1 failed, 2 skipped (1 suite did not run to its end)\n")
        << failing.err;

    // All well: the last line is the totals, and the status 0.
    RunResult passing = summarise({"plain=" + passed, "ThreadSanitizer=" + passed});
    EXPECT_EQ(passing.exit_status, 0) << passing.err;
    // The totals must follow the last suite's row directly, so a skipped-tests section or a note
    // on unfinished suites would break the match. The "plain" row is not checked itself, only
    // through the sum 2 + 2 = 4.
    EXPECT_THAT(passing.out, ::testing::EndsWith("\n  ThreadSanitizer:  2 passed, 0 failed, 0 "
                                                 "skipped\ntests: 4 passed, 0 failed, 0 "
                                                 "skipped\n"));
}

}  // namespace
}  // namespace testsupport
