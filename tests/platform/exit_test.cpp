// The exit routine's hooks.
#include "platform/exit.h"

#include <gtest/gtest.h>

#include "platform/output.h"

namespace {

// The hooks run last registered first, then the process ends with the status it was given,
// without the destructors that an ordinary exit would run.
TEST(ExitDeathTest, RunsTheHooksInReverseOrderThenEnds) {
    struct Loud {
        ~Loud() { platform::print_error_text("destructor"); }
    };
    EXPECT_EXIT(
        {
            static Loud loud;
            ASSERT_TRUE(platform::run_at_exit([] { platform::print_error_text("first;"); }));
            ASSERT_TRUE(platform::run_at_exit([] { platform::print_error_text("second;"); }));
            platform::exit_process(platform::kExitUsage);
        },
        testing::ExitedWithCode(platform::kExitUsage), "^second;first;$");
}

}  // namespace
