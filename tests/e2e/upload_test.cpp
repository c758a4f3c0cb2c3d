// End to end: the one-shot upload (-op UP) and the processing request against a recording server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "e2e/agent_fixture.h"

namespace testsupport {
namespace {

constexpr const char* kUploadPath = "/api/orgs/acme/projects/shop/repos/web/files/upload";
constexpr const char* kProcessPath = "/api/orgs/acme/projects/shop/repos/web/files/process";

class UploadTest : public AgentTest {
  protected:
    std::string write_file(const std::string& name, const std::string& content) {
        std::ofstream(workdir.path() / name, std::ios::binary) << content;
        return (workdir.path() / name).string();
    }

    RunResult upload(const std::string& path, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"-mode", "X",   "-u",   "u",  "-p",  "p",     "-o",
                                         "acme",  "-pr", "shop", "-r", "web", "-file", path};
        args.insert(args.end(), extra.begin(), extra.end());
        return agent(args);
    }

    static std::string boundary_of(const RecordedRequest& request) {
        std::smatch match;
        std::string type = request.header("Content-Type").value_or("");
        static const std::regex pattern("^multipart/form-data; boundary=([0-9a-f]{60})$");
        return std::regex_match(type, match, pattern) ? match[1].str() : "";
    }

    static std::string expected_body(const std::string& boundary, const std::string& payload,
                                     const std::string& disposition_name,
                                     const std::string& content) {
        return "--" + boundary +
               "\r\nContent-Disposition: form-data; name=\"orchestratorPayload\"\r\n\r\n" +
               payload + "\r\n--" + boundary +
               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + disposition_name +
               "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" +
               boundary + "--\r\n";
    }
};

TEST_F(UploadTest, UploadsTheFileAndHasItProcessed) {
    replies[kUploadPath] = json_reply(200, R"(["f1","f<2>"])");
    replies[kProcessPath] = json_reply(200, "whatever");
    std::string content = "<testsuite tests=\"1\"><testcase name=\"a\"/></testsuite>\n";
    std::string path = write_file("results.xml", content);

    RunResult result = upload(path, {"-runId", "r-9"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "📂 Files sent: [f1 f<2>]\n✅ Process completed!\n");
    EXPECT_EQ(result.err, "");

    auto uploads = requests_to(kUploadPath);
    ASSERT_EQ(uploads.size(), 1u);
    const RecordedRequest& request = uploads[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kToken);
    std::string boundary = boundary_of(request);
    ASSERT_FALSE(boundary.empty()) << request.header("Content-Type").value_or("");
    EXPECT_EQ(
        request.body,
        expected_body(
            boundary,
            R"({"filesMap":{"results.xml":{"fileType":"JUnit"}},"importSource":"AGENT","runId":"r-9"})",
            "results.xml", content));
    EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));

    auto processing = requests_to(kProcessPath);
    ASSERT_EQ(processing.size(), 1u);
    EXPECT_EQ(processing[0].method, "POST");
    EXPECT_EQ(processing[0].body, R"(["f1","f\u003c2\u003e"])");
    EXPECT_EQ(processing[0].header("Content-Type"), "application/json");
    EXPECT_EQ(processing[0].header("Authorization"), std::string("Bearer ") + kToken);
}

TEST_F(UploadTest, NamesAreEscapedPerPlaceAndEveryUploadDrawsANewBoundary) {
    replies[kUploadPath] = json_reply(200, R"(["x"])");
    replies[kProcessPath] = json_reply(200, "");
    std::string odd = write_file("a<b>&\"c\".xml", "");
    ASSERT_EQ(symlink(odd.c_str(), (workdir.path() / "link.xml").c_str()), 0);

    EXPECT_EQ(upload(odd).exit_status, 0);
    EXPECT_EQ(upload((workdir.path() / "link.xml").string()).exit_status, 0);

    auto uploads = requests_to(kUploadPath);
    ASSERT_EQ(uploads.size(), 2u);
    std::string first = boundary_of(uploads[0]);
    std::string second = boundary_of(uploads[1]);
    EXPECT_NE(first, second);
    EXPECT_EQ(
        uploads[0].body,
        expected_body(
            first,
            R"({"filesMap":{"a\u003cb\u003e\u0026\"c\".xml":{"fileType":"JUnit"}},"importSource":"AGENT","runId":""})",
            "a<b>&\\\"c\\\".xml", ""));
    EXPECT_EQ(
        uploads[1].body,
        expected_body(
            second,
            R"({"filesMap":{"link.xml":{"fileType":"JUnit"}},"importSource":"AGENT","runId":""})",
            "link.xml", ""));
}

TEST_F(UploadTest, FailuresAreLoggedAndEndWithStatusOne) {
    std::string path = write_file("r.xml", "<testsuite/>");
    struct Case {
        std::string name;
        ScriptedReply upload;
        ScriptedReply process;
        std::string out;
        std::string err;
    } cases[] = {
        {"created is no success",
         json_reply(201, R"(["a"])"),
         {},
         "",
         "Error uploading file: upload error: [\"a\"]"},
        {"empty list",
         json_reply(200, "[]"),
         {},
         "",
         "Error uploading file: no UUID returned by upload"},
        {"null list",
         json_reply(200, "null"),
         {},
         "",
         "Error uploading file: no UUID returned by upload"},
        {"empty body",
         json_reply(200, ""),
         {},
         "",
         "Error uploading file: error decoding upload response: EOF"},
        {"trailing text ignored", json_reply(200, R"(["a","b"] and more)"), json_reply(204, ""),
         "📂 Files sent: [a b]\n", "Error uploading file: error processing files: "},
        {"processing refused", json_reply(200, R"(["a"])"), json_reply(202, "queued"),
         "📂 Files sent: [a]\n", "Error uploading file: error processing files: queued"},
    };
    for (const Case& c : cases) {
        replies[kUploadPath] = c.upload;
        replies[kProcessPath] = c.process;
        RunResult result = upload(path);
        EXPECT_EQ(result.exit_status, 1) << c.name;
        EXPECT_EQ(result.out, c.out) << c.name;
        EXPECT_EQ(mask_log_prefixes(result.err), "<ts> " + c.err + "\n") << c.name;
    }
}

TEST_F(UploadTest, UnreadableFilesSendNothing) {
    std::string missing = (workdir.path() / "missing.xml").string();
    RunResult gone = upload(missing);
    EXPECT_EQ(gone.exit_status, 1);
    EXPECT_EQ(mask_log_prefixes(gone.err),
              "<ts> Error uploading file: open " + missing + ": No such file or directory\n");

    RunResult folder = upload(workdir.path().string());
    EXPECT_EQ(folder.exit_status, 1);
    EXPECT_EQ(mask_log_prefixes(folder.err),
              "<ts> Error uploading file: read " + workdir.path().string() + ": Is a directory\n");

    EXPECT_EQ(requests_to("/api/").size(), 0u);
}

}  // namespace
}  // namespace testsupport
