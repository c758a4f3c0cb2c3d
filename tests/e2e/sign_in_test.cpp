// End to end: the interactive sign-in, with answers piped in and at a pseudo-terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <fstream>
#include <sstream>

#include "e2e/agent_fixture.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
constexpr const char* kFolderLine = "Folder not found. Creating: ./upload_files\n";

// Spells out the exact bytes expected on disk: this key order, two-space indents and no final line
// feed. The arguments are inserted without JSON escaping, so a value that needs escaping, such as
// one with a carriage return, has to be written out by hand.
std::string config_text(const std::string& organization, const std::string& project,
                        const std::string& repository) {
    return "{\n  \"username\": \"alice\",\n  \"organization\": \"" + organization +
           "\",\n  \"project\": \"" + project + "\",\n  \"repository\": \"" + repository +
           "\",\n  \"user_custom_id\": \"\"\n}";
}

class SignInTest : public AgentTest {
  protected:
    // Reads in binary so that carriage returns and a final line feed would show in a comparison. A
    // missing file gives an empty string, which then fails against any `config_text`.
    std::string read_config() const {
        std::ifstream in(workdir.path() / "config.json", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before an agent is started on it. Earlier content is replaced.
    void write_config(const std::string& text) const {
        std::ofstream(workdir.path() / "config.json", std::ios::binary) << text;
    }

    /// Runs the agent to its end with `input` piped in.
    RunResult run_with_input(std::string input) const {
        RunOptions options;
        options.env = environment();
        options.cwd = workdir.path();
        options.stdin_data = std::move(input);
        options.timeout = kWait;
        return run_agent(options);
    }

    /// The sign-in form the identity server received last.
    std::string token_form() const {
        // The last request is the one that counts, because requests add up over a test that signs
        // in more than once. With no request the result is empty, so a comparison fails instead of
        // reading past the list.
        auto forms = requests_to("/token");
        return forms.empty() ? "" : forms.back().body;
    }
};

TEST_F(SignInTest, FirstStartAsksEverythingInOrderAndSavesTheTarget) {
    auto agent = start_agent("alice\nsecret\nacme\nshop\nweb\n");
    // Both streams are awaited, since output seen on one says nothing about how much has arrived
    // on the other.
    ASSERT_TRUE(agent->wait_for_both(kFolderLine, kNoEnvText, kWait))
        << agent->out() << agent->err();
    // The prompts follow each other on one line because piped answers are not echoed, and so
    // neither are their line feeds. Comparing the whole output fixes the order as well as the
    // wording.
    EXPECT_EQ(agent->out(),
              std::string("Username or email: Enter your password: Organization: Project: "
                          "Repository: ") +
                  kFolderLine);
    EXPECT_EQ(mask_log_prefixes(agent->err()), kNoEnv);
    EXPECT_EQ(token_form(),
              "client_id=frontend&grant_type=password&password=secret&scope=openid&username=alice");
    EXPECT_EQ(read_config(), config_text("acme", "shop", "web"));
}

TEST_F(SignInTest, SavedTargetsAreOfferedAndOnlyYOrEnterAcceptsThem) {
    struct Row {
        std::string answer;
        bool accepted;
    };
    // The answer is compared as a whole line: a capital Y is a refusal although the prompt shows
    // one, and so are "yes" and a "y" after a blank.
    const Row rows[] = {{"y\n", true},  {"\n", true},     {"Y\n", false},
                        {"n\n", false}, {"yes\n", false}, {" y\n", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        // Each row needs this fresh start, because the agent of the row before has saved "shop" as
        // the project and perhaps "other" as the organization.
        write_config(config_text("acme", "", "web"));
        // No saved project: it is asked for directly; the saved repository is accepted.
        auto agent = start_agent("alice\nsecret\n" + row.answer + (row.accepted ? "" : "other\n") +
                                 "shop\n\n");
        ASSERT_TRUE(agent->wait_for_output(kFolderLine, kWait)) << agent->out() << agent->err();
        // For "n" the input lines are alice, secret, n, other, shop and an empty one: "n" brings
        // up the plain Organization prompt, "other" answers it, "shop" is the project and the
        // empty line accepts "web". For "y" the line "other" is left out, as nothing would ask for
        // it.
        EXPECT_EQ(agent->out(), std::string("Username or email: Enter your password: "
                                            "Use last Organization (acme)? ([Y]/n): ") +
                                    (row.accepted ? "" : "Organization: ") +
                                    "Project: Use last Repository (web)? ([Y]/n): " + kFolderLine);
        EXPECT_EQ(read_config(), config_text(row.accepted ? "acme" : "other", "shop", "web"));
        agent->stop(SIGTERM);
        // The folder must be gone before the next row, or its agent would find it and not print
        // the line awaited above. The agent is stopped first so that it no longer uses the folder.
        std::filesystem::remove(workdir.path() / "upload_files");
    }
}

TEST_F(SignInTest, AnswersAreTakenAsTypedWithBlanksAndCarriageReturns) {
    write_config(config_text("acme", "shop", "web"));
    // Only the line feed ends an answer, so seven lines answer seven prompts: "y\r" is not "y" and
    // leads to "acme2\r", the first "\r" refuses the saved project, the second becomes the
    // project, and the last, truly empty line accepts "web".
    auto agent = start_agent("alice \r\nsecret\r\ny\r\nacme2\r\n\r\n\r\n\n");
    ASSERT_TRUE(agent->wait_for_output(kFolderLine, kWait)) << agent->out() << agent->err();
    // "y" and an empty answer ended by CR LF are no; a plain empty line is yes.
    EXPECT_EQ(agent->out(), std::string("Username or email: Enter your password: "
                                        "Use last Organization (acme)? ([Y]/n): Organization: "
                                        "Use last Project (shop)? ([Y]/n): Project: "
                                        "Use last Repository (web)? ([Y]/n): ") +
                                kFolderLine);
    // Form encoding makes the kept characters visible: the blank becomes `+` and the carriage
    // return `%0D`.
    EXPECT_EQ(token_form(),
              "client_id=frontend&grant_type=password&password=secret%0D&scope=openid"
              "&username=alice+%0D");
    EXPECT_EQ(read_config(),
              "{\n  \"username\": \"alice \\r\",\n  \"organization\": \"acme2\\r\",\n"
              "  \"project\": \"\\r\",\n  \"repository\": \"web\",\n"
              "  \"user_custom_id\": \"\"\n}");
}

TEST_F(SignInTest, WrongPasswordEndsBeforeTheTargetAndLeavesTheSettings) {
    replies.set("/token", json_reply(401, R"({"error":"invalid_grant"})"));
    write_config(config_text("acme", "shop", "web"));
    // The three "y" lines would accept the saved target if the dialogue went on. The output
    // checked below stops at the password prompt, so they were not asked for.
    RunResult result = run_with_input("alice\nwrong\ny\ny\ny\n");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "Username or email: Enter your password: ");
    EXPECT_EQ(mask_log_prefixes(result.err),
              std::string(kNoEnv) +
                  "<ts> Error getting token: request error: {\"error\":\"invalid_grant\"}\n");
    EXPECT_EQ(read_config(), config_text("acme", "shop", "web"));
    EXPECT_FALSE(std::filesystem::exists(workdir.path() / "upload_files"));
}

TEST_F(SignInTest, EndOfInputEndsTheDialogueWithStatusOne) {
    struct Row {
        std::string input;
        std::string out;
        // The token is requested once name and password are known and before the organization is
        // asked for, so only the third row, which gets past the password, counts one.
        size_t token_requests;
    };
    const Row rows[] = {
        {"", "Username or email: \nError reading input: EOF\n", 0},
        {"alice", "Username or email: Enter your password: \nError reading input: EOF\n", 0},
        {"alice\nsecret\nacme\n",
         "Username or email: Enter your password: Organization: Project: \nError reading "
         "input: EOF\n",
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        // The server's list of requests grows over the rows, so each row is measured by the
        // difference.
        size_t earlier = requests_to("/token").size();
        RunResult result = run_with_input(row.input);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, row.out);
        EXPECT_EQ(mask_log_prefixes(result.err), kNoEnv);
        EXPECT_EQ(requests_to("/token").size() - earlier, row.token_requests);
        // Holds for the third row too, where an organization was already given: a partial target
        // is not saved. It also means that the next row starts without saved values to offer.
        EXPECT_FALSE(std::filesystem::exists(workdir.path() / "config.json"));
    }
}

TEST_F(SignInTest, LastLineWithoutLineFeedIsTakenWhole) {
    // The end of input closes the answer "web" just as a line feed would. It is an error only when
    // no byte came before it, as in the test above.
    auto agent = start_agent("alice\nsecret\nacme\nshop\nweb");
    ASSERT_TRUE(agent->wait_for_output(kFolderLine, kWait)) << agent->out() << agent->err();
    EXPECT_EQ(read_config(), config_text("acme", "shop", "web"));
}

// At a pseudo-terminal, as a person would sign in.
class TerminalSignInTest : public SignInTest {
  protected:
    // If the settings cannot be read, this counts as echo being off.
    static bool echo_on(const BackgroundProcess& agent) {
        auto settings = agent.terminal_settings();
        return settings && (settings->c_lflag & ECHO) != 0;
    }

    // The agent turns echo off just after printing the prompt; nothing signals that moment.
    static bool wait_for_echo(const BackgroundProcess& agent, bool on) {
        return eventually([&] { return echo_on(agent) == on; }, kWait);
    }

    // Compares the four flag words, of which `c_lflag` carries the echo bit. Control characters
    // and line speeds are not compared.
    static bool same_settings(const struct termios& a, const struct termios& b) {
        return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
               a.c_lflag == b.c_lflag;
    }

    /// Starts the agent at a terminal, types the user name and waits until the password entry
    /// has turned echo off.
    std::unique_ptr<BackgroundProcess> start_at_password(struct termios& before) {
        // The checks here are EXPECT, because googletest's ASSERT macros return without a value
        // and cannot be used in a function that returns one.
        auto agent = start_agent("", true);
        EXPECT_TRUE(agent->wait_for_output("Username or email: ", kWait));
        // Taken while the name is being asked for, before the password entry changes anything, so
        // it is the state that must come back.
        before = agent->terminal_settings().value();
        agent->write_input("alice\r");
        EXPECT_TRUE(agent->wait_for_output("Enter your password: ", kWait)) << agent->out();
        EXPECT_TRUE(wait_for_echo(*agent, false));
        return agent;
    }
};

TEST_F(TerminalSignInTest, PasswordIsNotEchoedAndTheSettingsComeBack) {
    struct termios before {};
    auto agent = start_at_password(before);
    // The end-of-file key alone does not end the entry; backspace drops the byte before it.
    agent->write_input("\x04");
    // The backspace removes the "x", so "secrx", backspace, "et" is sent as "secret".
    agent->write_input("secrx\bet\r");
    ASSERT_TRUE(agent->wait_for_output("Organization: ", kWait)) << agent->out();
    // The name shows because the terminal echoes it. After the password prompt comes only a line
    // break, with nothing typed in between.
    EXPECT_EQ(agent->out(), "Username or email: alice\r\nEnter your password: \r\nOrganization: ");
    EXPECT_EQ(token_form(),
              "client_id=frontend&grant_type=password&password=secret&scope=openid&username=alice");
    auto after = agent->terminal_settings();
    ASSERT_TRUE(after);
    EXPECT_TRUE(same_settings(before, *after));
}

// A quick typist answers the moment the prompt shows: echo is already off by then.
TEST_F(TerminalSignInTest, WhatIsTypedAsSoonAsThePromptShowsIsNotEchoed) {
    // Does not use `start_at_password`, whose wait for echo to go off would hide a prompt printed
    // too early.
    auto agent = start_agent("", true);
    ASSERT_TRUE(agent->wait_for_output("Username or email: ", kWait));
    agent->write_input("alice\r");
    ASSERT_TRUE(agent->wait_for_output("Enter your password: ", kWait)) << agent->out();
    // The settings are read at once and the password typed right after; the checks on them come
    // later so that they do not delay the typing.
    auto at_prompt = agent->terminal_settings();
    agent->write_input("secret\r");
    ASSERT_TRUE(at_prompt);
    EXPECT_EQ(at_prompt->c_lflag & ECHO, 0u);
    ASSERT_TRUE(agent->wait_for_output("Organization: ", kWait)) << agent->out();
    EXPECT_EQ(agent->out(), "Username or email: alice\r\nEnter your password: \r\nOrganization: ");
    EXPECT_EQ(token_form(),
              "client_id=frontend&grant_type=password&password=secret&scope=openid&username=alice");
}

TEST_F(TerminalSignInTest, WrongPasswordRestoresTheSettings) {
    replies.set("/token", json_reply(401, R"({"error":"invalid_grant"})"));
    struct termios before {};
    auto agent = start_at_password(before);
    agent->write_input("wrong\r");
    auto result = agent->wait(kWait);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_status, 1);
    // The terminal stays readable after the agent has exited, so what it left behind can be
    // checked.
    auto after = agent->terminal_settings();
    ASSERT_TRUE(after);
    EXPECT_TRUE(same_settings(before, *after));
}

TEST_F(TerminalSignInTest, SignalsDuringTheEntryRestoreTheSettingsAndEndTheProcess) {
    // The interrupt key at the terminal, and the signals a supervisor or a closing terminal send.
    for (int number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(number);
        struct termios before {};
        auto agent = start_at_password(before);
        // The interrupt is typed rather than sent, which also shows that the terminal still turns
        // that key into a signal while echo is off.
        if (number == SIGINT)
            agent->write_input("sec\x03");
        else
            kill(agent->pid(), number);
        auto result = agent->wait(kWait);
        ASSERT_TRUE(result);
        // The process must die of the signal itself; catching it, restoring the settings and
        // exiting with a status would not pass.
        EXPECT_EQ(result->signal, number);
        auto after = agent->terminal_settings();
        ASSERT_TRUE(after);
        EXPECT_TRUE(same_settings(before, *after));
    }
    EXPECT_TRUE(requests_to("/token").empty());
}

}  // namespace
}  // namespace testsupport
