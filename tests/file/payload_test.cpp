// The orchestrator payload and path names.
#include <gtest/gtest.h>

#include "config/credentials.h"
#include "file/upload.h"
#include "platform/files.h"

namespace {

TEST(OrchestratorPayload, IsCompactSortedAndEscaped) {
    config::Creds.RunId = "";
    std::string payload = file::generateOrchestratorPayload("upload_files/results.xml");
    EXPECT_EQ(
        payload,
        R"({"filesMap":{"results.xml":{"fileType":"JUnit"}},"importSource":"AGENT","runId":""})");

    config::Creds.RunId = "r&1";
    EXPECT_EQ(
        file::generateOrchestratorPayload("a<b>&\"c\".xml"),
        R"({"filesMap":{"a\u003cb\u003e\u0026\"c\".xml":{"fileType":"JUnit"}},"importSource":"AGENT","runId":"r\u00261"})");
    config::Creds.RunId = "";
}

TEST(BaseName, TakesTheLastPathElement) {
    struct {
        const char* path;
        const char* base;
    } cases[] = {{"upload_files/report.xml", "report.xml"},
                 {"report.xml", "report.xml"},
                 {"/a/b/", "b"},
                 {"", "."},
                 {"/", "/"},
                 {"///", "/"},
                 {"a//b", "b"}};
    for (const auto& c : cases)
        EXPECT_EQ(platform::base_name(c.path), c.base) << c.path;
}

}  // namespace
