// End to end: what a server answers reaches the terminal as text of one line, quoted where it
// holds a control character; an empty answer names its status; an endpoint variable that leaves
// a request without an address is named in the cause.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/agent_fixture.h"

namespace testsupport {
namespace {

// Whether `text` holds a byte that steers a terminal or breaks a line: a C0 control other than
// the line feed that ends each line, DEL, or a C1 control written in UTF-8.
bool holds_raw_control(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7F)
            return true;
        if (byte == 0xC2 && i + 1 < text.size() &&
            (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80)
            return true;
    }
    return false;
}

struct ShownBody {
    const char* name;
    std::string body;
    std::string shown;  // as the message shows it
};

// Quotes, backslashes and U+2028, all of which quoting would escape: with no control character
// beside them, the text is shown as it came, byte for byte.
const std::string kPrintable = R"({"error":"naïve \"q\" C:\\dir ✅ )"
                               "\u2028"
                               R"("})";

const ShownBody kBodies[] = {
    {"escape sequences: title, bell, erase line, colour", "\x1b]0;owned\x07\x1b[2K\x1b[31mred",
     R"("\x1b]0;owned\a\x1b[2K\x1b[31mred")"},
    {"carriage return", "denied\rgranted", R"("denied\rgranted")"},
    {"line feed and a forged log line", "denied\n2027/01/03 12:00:00 ✅ Upload completed!",
     R"("denied\n2027/01/03 12:00:00 ✅ Upload completed!")"},
    {"next line, U+0085",
     "a\xC2\x85"
     "b",
     R"("a\u0085b")"},
    {"delete",
     "a\x7F"
     "b",
     R"("a\x7fb")"},
    {"pretty-printed JSON", "{\n  \"error\": \"quota\"\n}", R"("{\n  \"error\": \"quota\"\n}")"},
    {"a tab among bytes that are not UTF-8", "\xFF\t\xE2\x80", R"("\xff\t\xe2\x80")"},
    {"printable UTF-8 with quotes and backslashes", kPrintable, kPrintable},
};

enum class Action { init, close, upload };

// A request whose refusal shows its reply body, and the line that shows it.
struct Endpoint {
    const char* name;
    std::string path;
    int status;
    Action command;
    std::string printed_before;  // what standard output holds before the line
    std::string prefix;          // the line up to the body
    bool printed;                // on standard output; otherwise logged on standard error
    std::string empty;           // what stands for an empty body
};

const Endpoint kEndpoints[] = {
    {"token", "/token", 403, Action::init, "", "Error getting token: request error: ", false,
     "empty reply, status 403"},
    {"upload", kUploadPath, 413, Action::upload, "", "Error uploading file: upload error: ", false,
     "empty reply, status 413"},
    {"processing", kProcessPath, 500, Action::upload, "📂 Files sent: [f1]\n",
     "Error uploading file: error processing files: ", false, "empty reply, status 500"},
    {"run creation", kRunsPath, 500, Action::init, "",
     "Error to create the run: status 500: ", true, "empty reply"},
    {"run closing", std::string(kRunsPath) + "/r-1", 404, Action::close, "",
     "Error to close the run: status 404: ", true, "empty reply"},
};

void PrintTo(const Endpoint& endpoint, std::ostream* out) {
    *out << endpoint.name;
}

class ServerTextTest : public WorkingServiceTest {
  protected:
    RunResult run(Action command, std::map<std::string, std::string> env) const {
        std::vector<std::string> args;
        if (command == Action::init)
            args = {"init"};
        if (command == Action::close)
            args = {"close", "-runId", "r-1"};
        args.insert(args.end(),
                    {"-u", "alice", "-p", "secret", "-o", "acme", "-pr", "shop", "-r", "web"});
        if (command == Action::upload)
            args.insert(args.end(), {"-mode", "X", "-file", "results.xml"});
        return agent_with(args, std::move(env));
    }
};

class RefusalBodyTest : public ServerTextTest, public ::testing::WithParamInterface<Endpoint> {};

TEST_P(RefusalBodyTest, IsShownOnOneLineQuotedWhenItHoldsAControlCharacter) {
    const Endpoint& endpoint = GetParam();
    std::vector<ShownBody> rows(std::begin(kBodies), std::end(kBodies));
    rows.push_back({"empty", "", endpoint.empty});
    for (const ShownBody& row : rows) {
        SCOPED_TRACE(row.name);
        queue(endpoint.path, json_reply(endpoint.status, row.body));
        RunResult result = run(endpoint.command, environment());
        EXPECT_EQ(result.exit_status, 1);
        const std::string line = endpoint.prefix + row.shown + "\n";
        EXPECT_EQ(result.out, endpoint.printed_before + (endpoint.printed ? line : ""));
        EXPECT_EQ(mask_log_prefixes(result.err), endpoint.printed ? "" : "<ts> " + line);
        EXPECT_FALSE(holds_raw_control(result.out)) << result.out;
        EXPECT_FALSE(holds_raw_control(result.err)) << result.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, RefusalBodyTest, ::testing::ValuesIn(kEndpoints),
                         [](const ::testing::TestParamInfo<Endpoint>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

// A run reply that is not JSON is shown after "Response:", on one line like every other body;
// an empty one stays empty there, since the line before it already says EOF.
TEST_F(ServerTextTest, ARunReplyThatIsNotJsonIsShownQuotedAfterResponse) {
    const struct {
        const char* name;
        std::string body;
        std::string decode_error;
        std::string shown;
    } rows[] = {
        {"a forged id line", "<html>\nRun Created:  r-forged", "json: invalid character '<'",
         R"("<html>\nRun Created:  r-forged")"},
        {"an erased screen", "\x1b[2J<p>", "json: invalid character byte 0x1b", R"("\x1b[2J<p>")"},
        {"printable", "<p class=\"x\">a\\b</p>", "json: invalid character '<'",
         "<p class=\"x\">a\\b</p>"},
        {"empty", "", "EOF", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        queue(kRunsPath, json_reply(200, row.body));
        RunResult result = run(Action::init, environment());
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out,
                  "Error to decode JSON: " + row.decode_error + "\nResponse: " + row.shown + "\n");
        EXPECT_FALSE(holds_raw_control(result.out)) << result.out;
    }
}

// The ids in a reply are the service's text too: the upload's file ids and the run's id are
// printed quoted where they hold a control character, and as they are otherwise. The processing
// request still sends the ids exactly as the service gave them.
TEST_F(ServerTextTest, IdsFromTheServiceAreShownQuotedWhenTheyHoldAControlCharacter) {
    queue(kUploadPath, json_reply(200, R"(["f\n2027/01/03 12:00:00 ✅ Upload completed!","g-2"])"));
    RunResult uploaded = run(Action::upload, environment());
    EXPECT_EQ(uploaded.exit_status, 0) << uploaded.err;
    EXPECT_EQ(uploaded.out,
              "📂 Files sent: [\"f\\n2027/01/03 12:00:00 ✅ Upload completed!\" g-2]\n"
              "✅ Process completed!\n");
    ASSERT_EQ(requests_to(kProcessPath).size(), 1u);
    EXPECT_EQ(requests_to(kProcessPath)[0].body,
              R"(["f\n2027/01/03 12:00:00 ✅ Upload completed!","g-2"])");

    const struct {
        Action command;
        std::string id_json;
        std::string out;
    } rows[] = {
        {Action::init, R"(r\u001b]0;owned\u0007)", "Run Created:  \"r\\x1b]0;owned\\a\"\n"},
        {Action::close, R"(r-1\nRun Created:  r-forged)",
         "Closing the run:  \"r-1\\nRun Created:  r-forged\"\n"},
        {Action::init, "r-7", "Run Created:  r-7\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id_json);
        queue(
            row.command == Action::init ? std::string(kRunsPath) : std::string(kRunsPath) + "/r-1",
            json_reply(201, R"({"id":")" + row.id_json + "\"}"));
        RunResult result = run(row.command, environment());
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, row.out);
        EXPECT_FALSE(holds_raw_control(result.out)) << result.out;
    }
}

// An endpoint variable that is unset or empty leaves its request without a scheme; the cause
// names the variable. A value that is set but has no scheme is the user's own text, shown as
// the client's cause alone.
TEST_F(ServerTextTest, AnEmptyEndpointVariableIsNamedInTheCause) {
    const std::string no_scheme = ": unsupported protocol scheme \"\"";
    const struct {
        const char* name;
        Action command;
        std::map<std::string, std::optional<std::string>> changes;  // nothing: unset
        std::string out;
        std::string err;
    } rows[] = {
        {"unset KEYCLOAK_TOKEN_URL",
         Action::init,
         {{"KEYCLOAK_TOKEN_URL", std::nullopt}},
         "",
         "<ts> Error getting token: Post \"\"" + no_scheme + " (KEYCLOAK_TOKEN_URL is empty)\n"},
        {"unset API_BASE_URL",
         Action::upload,
         {{"API_BASE_URL", std::nullopt}},
         "",
         "<ts> Error uploading file: Post \"/orgs/acme/projects/shop/repos/web/files/upload\"" +
             no_scheme + " (API_BASE_URL is empty)\n"},
        {"unset QUILLMOOR_API_URL",
         Action::init,
         {{"QUILLMOOR_API_URL", std::nullopt}},
         "Error to send request: Post \"/orgs/acme/projects/shop/runs\"" + no_scheme +
             " (QUILLMOOR_API_URL is empty)\n",
         ""},
        {"empty QUILLMOOR_API_URL when closing",
         Action::close,
         {{"QUILLMOOR_API_URL", ""}},
         "Error to send request: Put \"/orgs/acme/projects/shop/runs/r-1\"" + no_scheme +
             " (QUILLMOOR_API_URL is empty)\n",
         ""},
        {"API_BASE_URL without a scheme",
         Action::upload,
         {{"API_BASE_URL", "quillmoor/api"}},
         "",
         "<ts> Error uploading file: Post "
         "\"quillmoor/api/orgs/acme/projects/shop/repos/web/files/upload\"" +
             no_scheme + "\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto env = environment();
        for (const auto& [name, value] : row.changes) {
            if (value)
                env[name] = *value;
            else
                env.erase(name);
        }
        RunResult result = run(row.command, env);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, row.out);
        EXPECT_EQ(mask_log_prefixes(result.err), row.err);
    }
    // Nothing reached the server past the sign-in.
    EXPECT_EQ(requests_to("/api/").size(), 0u);
}

}  // namespace
}  // namespace testsupport
