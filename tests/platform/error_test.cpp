// System errors read the same wherever a call fails: the call, the path when there is one, and
// the system's text; a wrapped error reads its prefix, then the inner text.
#include "platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

TEST(SystemError, NamesTheCallThePathAndTheSystemText) {
    EXPECT_EQ(platform::system_error("open", "/x/r.xml", ENOENT).message,
              "open /x/r.xml: " + std::string(std::strerror(ENOENT)));
    EXPECT_EQ(platform::system_error("poll", EINTR).message,
              "poll: " + std::string(std::strerror(EINTR)));
    EXPECT_EQ(platform::system_text(EIO), std::strerror(EIO));
}

TEST(WrapError, ReadsAsThePrefixFollowedByTheInnerMessage) {
    auto inner = platform::system_error("read", "r.xml", EISDIR);
    EXPECT_EQ(platform::wrap_error("upload: ", inner).message,
              "upload: read r.xml: " + platform::system_text(EISDIR));
    EXPECT_EQ(platform::wrap_error("", inner).message, inner.message);
}

}  // namespace
