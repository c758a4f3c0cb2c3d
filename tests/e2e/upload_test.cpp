// End to end: the one-shot upload (-op UP) and the processing request against a recording server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <regex>

#include "e2e/agent_fixture.h"
#include "platform/error.h"

namespace testsupport {
namespace {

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
    replies.set(kUploadPath, json_reply(200, R"(["f1","f<2>"])"));
    replies.set(kProcessPath, json_reply(200, "whatever"));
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
    replies.set(kUploadPath, json_reply(200, R"(["x"])"));
    replies.set(kProcessPath, json_reply(200, ""));
    std::string odd = write_file("a<b>&\"c\".xml", "");
    ASSERT_EQ(symlink(odd.c_str(), (workdir.path() / "link.xml").c_str()), 0);
    // A line break in the name must not add a header line to the file part.
    std::string hostile = write_file("x\r\nX-Injected: yes.xml", "<a/>");

    EXPECT_EQ(upload(odd).exit_status, 0);
    EXPECT_EQ(upload((workdir.path() / "link.xml").string()).exit_status, 0);
    EXPECT_EQ(upload(hostile).exit_status, 0);

    auto uploads = requests_to(kUploadPath);
    ASSERT_EQ(uploads.size(), 3u);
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
    EXPECT_EQ(
        uploads[2].body,
        expected_body(
            boundary_of(uploads[2]),
            R"({"filesMap":{"x\r\nX-Injected: yes.xml":{"fileType":"JUnit"}},"importSource":"AGENT","runId":""})",
            "x%0D%0AX-Injected: yes.xml", "<a/>"));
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
         "📂 Files sent: [a b]\n",
         "Error uploading file: error processing files: empty reply, status 204"},
        {"processing refused", json_reply(200, R"(["a"])"), json_reply(202, "queued"),
         "📂 Files sent: [a]\n", "Error uploading file: error processing files: queued"},
    };
    for (const Case& c : cases) {
        replies.set(kUploadPath, c.upload);
        replies.set(kProcessPath, c.process);
        RunResult result = upload(path);
        EXPECT_EQ(result.exit_status, 1) << c.name;
        EXPECT_EQ(result.out, c.out) << c.name;
        EXPECT_EQ(mask_log_prefixes(result.err), "<ts> " + c.err + "\n") << c.name;
    }
}

// The upload and the processing request ride the connection the token request opened. When the
// service reads one whole and closes that connection without a reply, the request is not sent
// again on a fresh one: it fails, and the run with it. The same holds for the GET without a body
// that a redirect of the upload makes.
TEST_F(UploadTest, ARequestWhoseConnectionClosesWithoutReplyIsSentOnce) {
    std::string path = write_file("r.xml", "<testsuite/>");
    ScriptedReply fin;
    fin.drop_without_reply = true;
    ScriptedReply reset;
    reset.reset_without_reply = true;
    ScriptedReply see_other = json_reply(303, "");
    see_other.headers.emplace_back("Location", "/moved");
    struct Case {
        std::string name;
        std::string lost_path;
        ScriptedReply lost;
        std::string out;
        bool redirected = false;  // the upload is sent on to lost_path with a 303
    } cases[] = {
        {"upload closed", kUploadPath, fin, ""},
        {"upload reset", kUploadPath, reset, ""},
        {"processing closed", kProcessPath, fin, "📂 Files sent: [f1]\n"},
        {"processing reset", kProcessPath, reset, "📂 Files sent: [f1]\n"},
        {"redirected upload closed", "/moved", fin, "", true},
    };
    replies.set(kUploadPath, json_reply(200, R"(["f1"])"));
    replies.set(kProcessPath, json_reply(200, ""));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.redirected)
            queue(kUploadPath, see_other);
        queue(c.lost_path, c.lost);
        const size_t before = requests_to(c.lost_path).size();
        RunResult result = upload(path);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, c.out);
        EXPECT_TRUE(mask_log_prefixes(result.err)
                        .starts_with("<ts> Error uploading file: Post \"" +
                                     server.url(c.lost_path) + "\": "))
            << result.err;
        EXPECT_EQ(count_of(result.err, "\n"), 1u) << result.err;
        auto sent = requests_to(c.lost_path);
        EXPECT_EQ(sent.size(), before + 1);
        // Over the token request's connection: the case of a kept connection.
        if (sent.size() > before) {
            EXPECT_EQ(sent[before].connection, requests_to("/token").back().connection);
        }
    }
}

TEST_F(UploadTest, UnreadableFilesSendNothing) {
    std::string missing = (workdir.path() / "missing.xml").string();
    RunResult gone = upload(missing);
    EXPECT_EQ(gone.exit_status, 1);
    EXPECT_EQ(mask_log_prefixes(gone.err), "<ts> Error uploading file: open " + missing + ": " +
                                               platform::system_text(ENOENT) + "\n");

    RunResult folder = upload(workdir.path().string());
    EXPECT_EQ(folder.exit_status, 1);
    EXPECT_EQ(mask_log_prefixes(folder.err), "<ts> Error uploading file: read " +
                                                 workdir.path().string() + ": " +
                                                 platform::system_text(EISDIR) + "\n");

    EXPECT_EQ(requests_to("/api/").size(), 0u);
}

TEST_F(UploadTest, FilesThatCannotBeReadWholeSendNothing) {
    std::string fifo = (workdir.path() / "fifo.xml").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string changed = ": file changed while being read";
    struct Row {
        std::string path;
        std::string error;
    } rows[] = {
        // Without a writer, a blocking open of the FIFO would never return.
        {fifo, "read " + fifo + ": not a regular file"},
        // Endless: it would be read until memory ran out.
        {"/dev/zero", "read /dev/zero: not a regular file"},
        {"/dev/null", "read /dev/null: not a regular file"},
        // Regular files whose reported size is not what a read yields stand in, exactly and
        // every time, for files that grow or shrink between the open and the read: /proc files
        // report 0 bytes and hold more, sysfs attributes report a page and hold a few bytes.
        {"/proc/version", "read /proc/version" + changed},
        {"/sys/devices/system/cpu/online", "read /sys/devices/system/cpu/online" + changed},
    };
    for (const Row& row : rows) {
        if (access(row.path.c_str(), R_OK) != 0)
            continue;  // a system without that file
        auto started = std::chrono::steady_clock::now();
        RunResult result = upload(row.path);
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_FALSE(result.timed_out) << row.path;
        EXPECT_LT(took, std::chrono::seconds(10)) << row.path;
        EXPECT_EQ(result.exit_status, 1) << row.path;
        EXPECT_EQ(result.out, "") << row.path;
        EXPECT_EQ(mask_log_prefixes(result.err), "<ts> Error uploading file: " + row.error + "\n");
    }

    // Far more than memory and swap: the body's memory is refused before anything is read. With
    // overcommit set to "always" the kernel would grant it, so the row needs the usual setting.
    std::ifstream overcommit("/proc/sys/vm/overcommit_memory");
    int overcommit_mode = 1;
    overcommit >> overcommit_mode;
    std::string huge = write_file("sparse.xml", "");
    if (overcommit_mode != 1 && truncate(huge.c_str(), off_t{8} << 40) == 0) {
        RunResult result = upload(huge);
        EXPECT_EQ(result.exit_status, 1);
        std::string err = mask_log_prefixes(result.err);
        EXPECT_TRUE(err.starts_with("<ts> Error uploading file: read " + huge + ": cannot hold "))
            << err;
        EXPECT_TRUE(err.ends_with(" bytes in memory: " + platform::system_text(ENOMEM) + "\n"))
            << err;
    }
    EXPECT_EQ(requests_to("/api/").size(), 0u);
}

// The guard on an upload's memory: the body is built once, so a 64 MiB upload costs about 64 MiB
// more than a tiny one; a second copy of the body, or a buffer grown by doubling, would cost 128.
TEST_F(UploadTest, ALargeFileCostsItsSizeInMemoryOnce) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow memory, quarantine and exit-time leak scan swamp the figure; the
    // plain build holds the guard.
    GTEST_SKIP() << "peak memory is not comparable under AddressSanitizer";
#endif
    replies.set(kUploadPath, json_reply(200, R"(["x"])"));
    replies.set(kProcessPath, json_reply(200, ""));
    constexpr long kSizeKib = 64L * 1024;
    std::string tiny = write_file("tiny.xml", "<testsuite/>");
    std::string large = write_file("large.xml", "");
    ASSERT_EQ(truncate(large.c_str(), kSizeKib * 1024), 0);

    RunResult baseline = upload(tiny);
    RunResult result = upload(large);
    ASSERT_EQ(baseline.exit_status, 0) << baseline.err;
    ASSERT_EQ(result.exit_status, 0) << result.err;
    ASSERT_EQ(requests_to(kUploadPath).back().body.size() > kSizeKib * 1024, true);
    long cost = result.max_rss_kib - baseline.max_rss_kib;
    EXPECT_GT(cost, kSizeKib / 2) << "the peak was not measured";
    EXPECT_LT(cost, kSizeKib * 5 / 4)
        << "peak " << result.max_rss_kib << " KiB, baseline " << baseline.max_rss_kib << " KiB";
}

}  // namespace
}  // namespace testsupport
