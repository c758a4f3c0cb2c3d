// The orchestrator payload and path names.
#include <gtest/gtest.h>

#include <string>

#include "config/credentials.h"
#include "file/upload.h"
#include "platform/system/files.h"

namespace {

TEST(OrchestratorPayload, IsCompactAndSorted) {
    EXPECT_EQ(
        file::generateOrchestratorPayload("results.xml", ""),
        R"({"filesMap":{"results.xml":{"fileType":"JUnit"}},"importSource":"AGENT","runId":""})");
}

// The quoting rule itself is the JSON writer's (its own table); here, that both the base name
// and the run id go through it, and that other text is left as it is.
TEST(OrchestratorPayload, FileNameAndRunIdFollowTheStringRule) {
    using namespace std::string_literals;
    struct {
        std::string path;
        std::string run_id;
        std::string name_json;  // the base name and the run id as they must appear, unquoted
        std::string run_id_json;
    } cases[] = {
        {"a<b>&\"c\".xml", "r&1", R"(a\u003cb\u003e\u0026\"c\".xml)", R"(r\u00261)"},
        {"dir/bad\xff\xc3.xml", "\xed\xa0\x80", R"(bad\ufffd\ufffd.xml)", R"(\ufffd\ufffd\ufffd)"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80.xml", "r-9", "caf\xc3\xa9 \xf0\x9f\x98\x80.xml", "r-9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.path));
        EXPECT_EQ(file::generateOrchestratorPayload(platform::system::base_name(c.path), c.run_id),
                  R"({"filesMap":{")" + c.name_json +
                      R"(":{"fileType":"JUnit"}},"importSource":"AGENT","runId":")" +
                      c.run_id_json + R"("})");
    }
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
        EXPECT_EQ(platform::system::base_name(c.path), c.base) << c.path;
}

}  // namespace
