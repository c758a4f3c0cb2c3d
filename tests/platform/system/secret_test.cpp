// The wiping secret type: its bytes behave like a small string that cannot be copied, and no
// buffer that held them goes back to the allocator unwiped.
#include "platform/system/secret.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>

namespace {

// The array forms of new and delete are replaced for the whole test program, Secret's buffers
// being arrays: each block carries its size in front, so that a block on its way back to the
// allocator can be searched for a secret that should have been wiped. Searching is on only
// while a test watches.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);
std::atomic<bool> g_watching{false};
std::string_view g_watched_text;
std::atomic<int> g_blocks_with_text{0};

void* allocate_block(std::size_t size) noexcept {
    auto* block = static_cast<unsigned char*>(std::malloc(size + kBlockHeader));
    if (block == nullptr)
        return nullptr;
    std::memcpy(block, &size, sizeof size);
    return block + kBlockHeader;
}

void free_block(void* pointer) noexcept {
    if (pointer == nullptr)
        return;
    unsigned char* block = static_cast<unsigned char*>(pointer) - kBlockHeader;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    if (g_watching && ::memmem(pointer, size, g_watched_text.data(), g_watched_text.size()))
        ++g_blocks_with_text;
    std::free(block);
}

}  // namespace

void* operator new[](std::size_t size) {
    if (void* pointer = allocate_block(size))
        return pointer;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate_block(size);
}
void operator delete[](void* pointer) noexcept {
    free_block(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
    free_block(pointer);
}
void operator delete[](void* pointer, const std::nothrow_t&) noexcept {
    free_block(pointer);
}

namespace {

TEST(Secret, GrowsShrinksAndMovesWithoutCopies) {
    platform::system::Secret secret("ab");
    for (char c : std::string(100, 'c'))
        secret.push_back(c);
    secret.pop_back();
    EXPECT_EQ(secret.view(), "ab" + std::string(99, 'c'));
    platform::system::Secret moved = std::move(secret);
    EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_EQ(moved.size(), 101u);
    moved = platform::system::Secret("x");
    EXPECT_EQ(moved.view(), "x");
    moved.pop_back();
    moved.pop_back();
    EXPECT_TRUE(moved.empty());
}

TEST(Secret, NoBufferThatHeldTheSecretIsFreedUnwiped) {
    constexpr std::string_view kText = "pw-7f3a9c-token";
    const struct {
        const char* name;
        std::function<void()> drop;
        int blocks_with_text = 0;
    } cases[] = {
        // The probe's own check: a plain buffer freed as it is is seen.
        {"plain buffer",
         [&] {
             char* plain = new char[kText.size()];
             std::memcpy(plain, kText.data(), kText.size());
             delete[] plain;
         },
         1},
        {"destroyed", [&] { platform::system::Secret secret(kText); }},
        {"cleared",
         [&] {
             platform::system::Secret secret(kText);
             secret.clear();
         }},
        {"replaced",
         [&] {
             platform::system::Secret secret(kText);
             secret = platform::system::Secret("other");
         }},
        {"grown past its buffer",
         [&] {
             platform::system::Secret secret(kText);
             secret.append(std::string(1000, 'x'));
         }},
        {"shrunk byte by byte, then destroyed",
         [&] {
             platform::system::Secret secret(kText);
             while (!secret.empty())
                 secret.pop_back();
         }},
        {"moved away and both destroyed",
         [&] {
             platform::system::Secret secret(kText);
             platform::system::Secret taken = std::move(secret);
         }},
    };
    g_watched_text = kText;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_blocks_with_text = 0;
        g_watching = true;
        c.drop();
        g_watching = false;
        EXPECT_EQ(g_blocks_with_text, c.blocks_with_text);
    }
}

TEST(Wipe, ClearsEveryByteAStringOwnsAndNothingElse) {
    std::string text(100, 's');
    text.resize(3);  // the bytes past the end stay in the buffer until wiped
    const char* buffer = text.data();
    const std::size_t capacity = text.capacity();
    platform::system::wipe(text);
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(text.data(), buffer);
    EXPECT_EQ(std::string_view(buffer, capacity), std::string(capacity, '\0'));

    char bytes[] = "keep-secret-keep";
    platform::system::wipe(bytes + 5, 6);
    EXPECT_EQ(std::string_view(bytes, sizeof bytes - 1),
              std::string_view("keep-\0\0\0\0\0\0-keep", 16));
}

}  // namespace
