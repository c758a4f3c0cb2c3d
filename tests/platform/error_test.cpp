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
    EXPECT_EQ(platform::system_error(EACCES).message, std::strerror(EACCES));
}

// A caller tells one cause from another by the code, which wrapping keeps; other errors have none.
TEST(SystemError, KeepsItsCodeThroughWrapping) {
    EXPECT_EQ(platform::system_error("open", "/x/r.xml", ENOENT).system_code, ENOENT);
    EXPECT_EQ(platform::system_error("poll", EINTR).system_code, EINTR);
    EXPECT_EQ(platform::system_error(EACCES).system_code, EACCES);
    EXPECT_EQ(platform::wrap_error("upload: ", platform::system_error("read", EIO)).system_code,
              EIO);
    EXPECT_EQ(platform::make_error("no UUID returned by upload").system_code, 0);
}

TEST(WrapError, ReadsAsThePrefixFollowedByTheInnerMessage) {
    auto inner = platform::system_error("read", "r.xml", EISDIR);
    EXPECT_EQ(platform::wrap_error("upload: ", inner).message,
              "upload: read r.xml: " + platform::system_text(EISDIR));
    EXPECT_EQ(platform::wrap_error("", inner).message, inner.message);
}

}  // namespace
