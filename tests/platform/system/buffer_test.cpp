// The body buffer: exact capacity, in-place filling and refusals.
#include "platform/system/buffer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

TEST(Buffer, HoldsExactlyItsCapacityFilledInPlaceOrByAppending) {
    // Small, one huge page and more, and a size that threads fault in share by share, which
    // divides into neither huge pages nor shares.
    for (std::size_t capacity : {std::size_t{1}, std::size_t{5000}, std::size_t{(3u << 20) + 7},
                                 std::size_t{(97u << 20) + 4097}}) {
        // The capacity asked for must come back unrounded, even where it fits neither a page nor a
        // huge page.
        auto buffer = platform::system::Buffer::with_capacity(capacity);
        ASSERT_TRUE(buffer.has_value()) << buffer.error().message;
        EXPECT_EQ(buffer->capacity(), capacity);
        EXPECT_TRUE(buffer->empty());
        ASSERT_EQ(buffer->spare().size(), capacity);

        // One byte goes in through append and the rest through spare and commit, so both ways must
        // advance the same size. Capacity 5000 leaves 4999 bytes of room; capacity 1 leaves none.
        buffer->append("x");
        std::span<char> room = buffer->spare();
        // Asserted first, since the memset below writes through this span for its whole length.
        ASSERT_EQ(room.size(), capacity - 1);
        std::memset(room.data(), 'y', room.size());
        buffer->commit(room.size());
        EXPECT_EQ(buffer->size(), capacity);
        EXPECT_TRUE(buffer->spare().empty());
        EXPECT_EQ(buffer->view().front(), 'x');
        EXPECT_EQ(buffer->view().back(), capacity > 1 ? 'y' : 'x');
    }
}

TEST(Buffer, MemoryThatCannotBeHadIsAnErrorValue) {
    // 2^62 bytes is more than a 64-bit process can address, so the request fails whatever memory
    // the machine has.
    const std::size_t impossible = std::size_t{1} << 62;
    auto buffer = platform::system::Buffer::with_capacity(impossible);
    ASSERT_FALSE(buffer.has_value());
    EXPECT_EQ(buffer.error().message, "cannot hold " + std::to_string(impossible) +
                                          " bytes in memory: " + std::strerror(ENOMEM));
}

TEST(Buffer, EmptyAndMovedBuffersStayUsable) {
    platform::system::Buffer none;
    // A buffer with no capacity still gives a non-null pointer, so callers need no special case
    // for it.
    EXPECT_NE(none.data(), nullptr);
    EXPECT_EQ(none.view(), "");
    auto zero = platform::system::Buffer::with_capacity(0);
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(zero->capacity(), 0u);

    platform::system::Buffer copy = platform::system::Buffer::copy_of("form=1");
    platform::system::Buffer moved = std::move(copy);
    EXPECT_EQ(moved.view(), "form=1");
    EXPECT_EQ(copy.view(), "");  // NOLINT(bugprone-use-after-move): moved-from is empty
    // Assigning over a buffer that already holds text must replace that text, not add to it.
    moved = platform::system::Buffer::copy_of("x");
    EXPECT_EQ(moved.view(), "x");
}

TEST(BufferDeathTest, WritingPastThePlannedSizeEndsTheProcess) {
    // The statement runs in a child process, whose error output must match the text. The buffer
    // was made for two bytes, so the third has no room.
    EXPECT_DEATH(
        {
            platform::system::Buffer small = platform::system::Buffer::copy_of("ab");
            small.append("c");
        },
        "request body larger than planned");
}

}  // namespace
