// The upload body is built once, in a buffer of exactly its size: the guard against an upload
// that copies the file twice or grows its buffer while filling it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "config/credentials.h"
#include "file/upload.h"
#include "support/process.h"

namespace {

TEST(UploadBody, IsBuiltOnceInABufferOfExactlyItsSize) {
    testsupport::TempDir dir;
    const config::Credentials creds;
    // Past one huge page, and not a whole number of them.
    std::string content(3u << 20 | 123u, 'q');
    content.front() = '<';
    content.back() = '>';
    std::string path = (dir.path() / "big.xml").string();
    std::ofstream(path, std::ios::binary) << content;

    auto file = platform::system::open_regular_file(path);
    ASSERT_TRUE(file.has_value()) << file.error().message;
    platform::net::multipart::Writer writer{"B", {}};
    auto body = file::build_body(writer, creds, *file, path, "big.xml");
    ASSERT_TRUE(body.has_value()) << body.error().message;
    EXPECT_EQ(body->capacity(), body->size());
    EXPECT_EQ(body->view(),
              "--B\r\nContent-Disposition: form-data; name=\"orchestratorPayload\"\r\n\r\n" +
                  file::generateOrchestratorPayload("big.xml", "") +
                  "\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; "
                  "filename=\"big.xml\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                  content + "\r\n--B--\r\n");
}

TEST(UploadBody, NothingIsSentForAFileThatIsNotRegular) {
    // Refused at its open, before anything is built or any request made.
    auto uploaded =
        file::UploadFile(config::Credentials{}, "/dev/zero", platform::system::Secret("t"));
    ASSERT_FALSE(uploaded.has_value());
    EXPECT_EQ(uploaded.error().message, "read /dev/zero: not a regular file");
}

}  // namespace
