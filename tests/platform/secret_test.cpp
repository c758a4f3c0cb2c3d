// The wiping secret type: its bytes behave like a small string that cannot be copied.
#include "platform/secret.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Secret, GrowsShrinksAndMovesWithoutCopies) {
    platform::Secret secret("ab");
    for (char c : std::string(100, 'c'))
        secret.push_back(c);
    secret.pop_back();
    EXPECT_EQ(secret.view(), "ab" + std::string(99, 'c'));
    platform::Secret moved = std::move(secret);
    EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_EQ(moved.size(), 101u);
    moved = platform::Secret("x");
    EXPECT_EQ(moved.view(), "x");
    moved.pop_back();
    moved.pop_back();
    EXPECT_TRUE(moved.empty());
}

}  // namespace
