// Line joining and the log line layout.
#include "platform/output.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/log.h"

namespace {

TEST(Output, JoinsOperandsWithOneSpaceAndEndsTheLine) {
    EXPECT_EQ(platform::join_line({}), "\n");
    // The operand's own trailing space is kept, so two appear.
    EXPECT_EQ(platform::join_line({"Run Created: ", "abc"}), "Run Created:  abc\n");
    // An empty operand still gets its separator.
    EXPECT_EQ(platform::join_line({"a", "", "b"}), "a  b\n");
}

TEST(Log, PrefixesLocalDateAndTime) {
    // The line shows local time, so the zone is pinned before formatting.
    setenv("TZ", "UTC", 1);
    tzset();
    // 2026-03-04 05:06:07 UTC
    EXPECT_EQ(platform::log::format_line(1772600767, {"Error:", "boom"}),
              "2026/03/04 05:06:07 Error: boom\n");
}

}  // namespace
