// The multipart body layout and its boundary.
#include "platform/multipart.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Multipart, WritesTheExactBody) {
    std::string body;
    platform::multipart::Writer writer{&body, "b0und"};
    platform::multipart::open_field(writer, "orchestratorPayload");
    body += R"({"runId":""})";
    platform::multipart::open_file(writer, "file", "a<b>&\"c\".xml");
    body += "<xml/>\r\n";
    platform::multipart::close(writer);

    EXPECT_EQ(body,
              "--b0und\r\n"
              "Content-Disposition: form-data; name=\"orchestratorPayload\"\r\n"
              "\r\n"
              "{\"runId\":\"\"}"
              "\r\n--b0und\r\n"
              "Content-Disposition: form-data; name=\"file\"; filename=\"a<b>&\\\"c\\\".xml\"\r\n"
              "Content-Type: application/octet-stream\r\n"
              "\r\n"
              "<xml/>\r\n"
              "\r\n--b0und--\r\n");
    EXPECT_EQ(platform::multipart::content_type(writer), "multipart/form-data; boundary=b0und");
}

TEST(Multipart, EmptyFilePart) {
    std::string body;
    platform::multipart::Writer writer{&body, "B"};
    platform::multipart::open_file(writer, "file", "empty.xml");
    platform::multipart::close(writer);
    EXPECT_EQ(body,
              "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"empty.xml\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n\r\n--B--\r\n");
}

TEST(Multipart, EscapesOnlyBackslashAndQuote) {
    EXPECT_EQ(platform::multipart::escape_quotes(R"(a\b"c)"), R"(a\\b\"c)");
    EXPECT_EQ(platform::multipart::escape_quotes("<>&%'\r\n\xc3\xa9"), "<>&%'\r\n\xc3\xa9");
}

TEST(Multipart, BoundariesAreFreshLowerCaseHex) {
    auto first = platform::multipart::new_boundary();
    auto second = platform::multipart::new_boundary();
    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_NE(*first, *second);
    for (const std::string& boundary : {*first, *second}) {
        EXPECT_EQ(boundary.size(), 60u);
        EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
    }
}

}  // namespace
