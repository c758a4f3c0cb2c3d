// The multipart body layout and its boundary.
#include "platform/net/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

namespace multipart = platform::net::multipart;

// Plans the parts, writes them and hands the body over, as an upload does.
platform::system::Buffer write_form(multipart::Writer& writer, std::string_view payload,
                                    std::string_view file_name, std::string_view content) {
    // The plan takes the raw file name and the exact length of each content. The open and append
    // calls below must follow the same parts in the same order, because the tests later compare
    // the body's capacity with its size.
    const multipart::PartPlan parts[] = {
        {"orchestratorPayload", false, {}, payload.size()},
        {"file", true, file_name, content.size()},
    };
    EXPECT_TRUE(multipart::plan(writer, parts).has_value());
    multipart::open_field(writer, "orchestratorPayload");
    multipart::append(writer, payload);
    multipart::open_file(writer, "file", file_name);
    multipart::append(writer, content);
    return multipart::finish(writer);
}

TEST(Multipart, WritesTheExactBodyIntoABufferOfExactlyItsSize) {
    multipart::Writer writer{"b0und", {}};
    platform::system::Buffer body =
        write_form(writer, R"({"runId":""})", "a<b>&\"c\".xml", "<xml/>\r\n");

    // The first boundary line has no line break before it, while the later ones bring their own.
    // The file's own trailing break therefore stays, followed by the one that belongs to the
    // closing boundary. In the file name only the quotes gain a backslash; "<", ">" and "&" pass
    // unchanged.
    EXPECT_EQ(body.view(),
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
    // Equality means the plan counted every byte, boundary lines and escapes included. The file
    // name here is 12 characters raw but 14 once its two quotes are escaped, so counting the raw
    // name would come out two short.
    EXPECT_EQ(body.capacity(), body.size());
    EXPECT_EQ(writer.body.capacity(), 0u) << "the writer hands its body over";
    // Asked after finish has taken the body, so the boundary must still be in the writer by then.
    EXPECT_EQ(multipart::content_type(writer), "multipart/form-data; boundary=b0und");
}

TEST(Multipart, EmptyFilePart) {
    multipart::Writer writer{"B", {}};
    // A length of zero still yields a whole part: no append follows, and the headers' blank line
    // is directly followed by the break that starts the closing boundary.
    const multipart::PartPlan parts[] = {{"file", true, "empty.xml", 0}};
    ASSERT_TRUE(multipart::plan(writer, parts).has_value());
    multipart::open_file(writer, "file", "empty.xml");
    platform::system::Buffer body = multipart::finish(writer);
    EXPECT_EQ(body.view(),
              "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"empty.xml\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n\r\n--B--\r\n");
    EXPECT_EQ(body.capacity(), body.size());
}

TEST(Multipart, LineBreaksInANameCannotAddHeaderLines) {
    EXPECT_EQ(multipart::escape_disposition_value(R"(a\b"c)"), R"(a\\b\"c)");
    // Bytes above 0x7F, here a two-byte UTF-8 letter, go through as they are, and so do a tab and
    // a percent sign.
    EXPECT_EQ(multipart::escape_disposition_value("<>&%'\t\xc3\xa9"), "<>&%'\t\xc3\xa9");
    EXPECT_EQ(multipart::escape_disposition_value("x\r\nContent-Type: text/html.xml"),
              "x%0D%0AContent-Type: text/html.xml");
    // A lone CR or LF is replaced as well, not just the pair: these four characters become 3 + 3 +
    // 2 + 3 = 11.
    EXPECT_EQ(multipart::escape_disposition_value("\n\r\\\r"), "%0A%0D\\\\%0D");

    multipart::Writer writer{"B", {}};
    platform::system::Buffer body =
        write_form(writer, "{}", "x\r\nContent-Type: text/html.xml", "<a/>");
    EXPECT_NE(body.view().find("filename=\"x%0D%0AContent-Type: text/html.xml\"\r\n"
                               "Content-Type: application/octet-stream\r\n\r\n<a/>"),
              std::string_view::npos)
        << body.view();
    // Each line break byte in the name grows from one character to three, and the planned size has
    // to include that growth.
    EXPECT_EQ(body.capacity(), body.size());
}

TEST(Multipart, BoundariesAreFreshLowerCaseHex) {
    auto first = platform::net::multipart::new_boundary();
    auto second = platform::net::multipart::new_boundary();
    // These stop the test on failure, since the values are dereferenced below.
    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_NE(*first, *second);
    for (const std::string& boundary : {*first, *second}) {
        // RFC 2046 allows a boundary at most 70 characters, so 60 leaves room.
        EXPECT_EQ(boundary.size(), 60u);
        EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
    }
}

}  // namespace
