// The agent's command line as a script sees it: output, log and exit status of the real binary.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/recording_server.h"

namespace {

// Expected on standard error, alone with status 0 when help is asked for by option, or after a
// parser message with status 2. The program name is the argv0 that run() passes.
const std::string kAgentListing =
    "Usage of ./dravelAgent:\n"
    "  -file string\n"
    "    \tFile Name\n"
    "  -mode string\n"
    "    \tApp Mode (default \"I\")\n"
    "  -o string\n"
    "    \tOrganization Name\n"
    "  -op string\n"
    "    \tOperation: [UP], U or P (default \"UP\")\n"
    "  -p string\n"
    "    \tUser Password\n"
    "  -pr string\n"
    "    \tProject Name\n"
    "  -r string\n"
    "    \tRepository Name\n"
    "  -runId string\n"
    "    \tRun Id\n"
    "  -u string\n"
    "    \tUser Name\n";

// Expected on standard output for the help command. The second line holds a lone tab, and the last
// two literals join into one line.
const std::string kUsage =
    "Usage: ./dravelAgent <command> [options]\n"
    "\t\n"
    "Available Commands:\n"
    "  init         - Create a new run on quillmoor and return the runId [-u -p -o -pr -r]\n"
    "  close        - Close the run and exit the agent [-u -p -o -pr -r -runId]\n"
    "  help         - Describe the program parameters, options and exit the agent\n"
    "\n"
    "Available Flags:\n"
    "  -mode        (string)  Agent mode (default: \"I\")\n"
    "  -u           (string)  Username\n"
    "  -p           (string)  Password\n"
    "  -o           (string)  Organization Name\n"
    "  -pr          (string)  Project Name\n"
    "  -r           (string)  Repository Name\n"
    "  -file        (string)  File path and name\n"
    "  -runId       (string)  Run Id\n"
    "  -op          (string)  Operation [UP for Upload and Process , U for Upload, P for "
    "Process] (default: UP)\n";

// The watch mode, recognised by its first prompt; with nothing on standard input it ends there.
const std::string kWatchModeOut = "Username or email: \nError reading input: EOF\n";
// Compared with standard error after mask_log_prefixes, which turns the changing log prefix into
// <ts>.
const std::string kWatchModeErr = "<ts> No .env file found, using system environment variables.\n";

// Builds the refusal text with one entry per line in the order given, so a comparison also checks
// the order in which the agent lists them.
std::string missing(const std::vector<std::string>& entries) {
    std::string out = "Error: missing mandatory options:\n";
    for (const std::string& entry : entries)
        out += entry + "\n";
    return out;
}

// The five options that init, close and a one-shot run all require, in the order the agent reports
// them. Tests add the extra one, -runId or -file, at the end.
const std::vector<std::string> kMissingSignIn = {
    "-u (Username)", "-p (Password)", "-o (Organization)", "-pr (Project)", "-r (Repository)"};

// Takes the list by value, so the shared constants stay unchanged and calls can be nested to
// append several arguments.
std::vector<std::string> plus(std::vector<std::string> entries, const std::string& more) {
    entries.push_back(more);
    return entries;
}

// The endpoints are left empty, so no case can reach a server.
testsupport::RunResult run(const std::vector<std::string>& args) {
    testsupport::RunOptions options;
    options.args = args;
    options.argv0 = "./dravelAgent";
    options.env = {{"KEYCLOAK_TOKEN_URL", ""}, {"API_BASE_URL", ""}, {"QUILLMOOR_API_URL", ""}};
    // Bounds each run, so an agent that hangs doesn't block the suite for good.
    options.timeout = std::chrono::milliseconds(20'000);
    return testsupport::run_agent(options);
}

// Brackets make empty arguments and stray spaces visible in a failure message: {"-mode", "I "}
// becomes "args: [-mode] [I ]".
std::string describe(const std::vector<std::string>& args) {
    std::string label = "args:";
    for (const std::string& arg : args)
        label += " [" + arg + "]";
    return label;
}

struct Case {
    // Without the program name, which run() supplies.
    std::vector<std::string> args;
    std::string out;
    std::string err;  // log prefixes masked
    int status;
};

// Starts a new agent process for each case. The checks are non-fatal, so one failing case doesn't
// hide the others, and the trace names its arguments.
void expect_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.args));
        testsupport::RunResult result = run(c.args);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(testsupport::mask_log_prefixes(result.err), c.err);
        EXPECT_EQ(result.exit_status, c.status);
    }
}

// The command form prints to standard output, the option forms to standard error, all with status
// 0. In the second case parsing stops at "ignored", so the undefined -x after it does no harm.
TEST(CommandLine, HelpCommandAndListingRequests) {
    expect_cases({
        {{"help"}, kUsage, "", 0},
        {{"help", "-u", "a", "ignored", "-x"}, kUsage, "", 0},
        {{"-h"}, "", kAgentListing, 0},
        {{"--help"}, "", kAgentListing, 0},
        {{"-help=x"}, "", kAgentListing, 0},
        {{"init", "-u", "a", "--h"}, "", kAgentListing, 0},
    });
}

TEST(CommandLine, ParserFailuresEndWithStatus2BeforeAnyCommandIsLookedAt) {
    expect_cases({
        {{"-x"}, "", "flag provided but not defined: -x\n" + kAgentListing, 2},
        {{"--Mode=I"}, "", "flag provided but not defined: -Mode\n" + kAgentListing, 2},
        {{"init", "-u"}, "", "flag needs an argument: -u\n" + kAgentListing, 2},
        {{"-mode", "X", "--runId"}, "", "flag needs an argument: -runId\n" + kAgentListing, 2},
        {{"---u", "a"}, "", "bad flag syntax: ---u\n" + kAgentListing, 2},
        {{"-=a"}, "", "bad flag syntax: -=a\n" + kAgentListing, 2},
        {{"foo", "-x"}, "", "flag provided but not defined: -x\n" + kAgentListing, 2},
        {{"help", "-x"}, "", "flag provided but not defined: -x\n" + kAgentListing, 2},
    });
}

// Neither a different case nor a longer word matches a command. The refusal goes to standard
// output, with status 1.
TEST(CommandLine, UnknownCommandsAreExact) {
    expect_cases({
        {{"HELP"}, "Unknown Command: HELP, exiting agent\n", "", 1},
        {{"Init", "-u", "a"}, "Unknown Command: Init, exiting agent\n", "", 1},
        {{"closed"}, "Unknown Command: closed, exiting agent\n", "", 1},
    });
}

// An option given an empty value, such as -u=, counts as missing. Parsing ends at the first
// argument that is not an option: in "init -u a extra -p b" the -p is never read, so it is listed
// although it was typed.
TEST(CommandLine, MissingMandatoryOptionsAreListedInOrder) {
    expect_cases({
        {{"init"}, missing(kMissingSignIn), "", 1},
        {{"close"}, missing(plus(kMissingSignIn, "-runId (Run Id)")), "", 1},
        {{"-mode", "X"}, missing(plus(kMissingSignIn, "-file (File)")), "", 1},
        // Parsing stops at init: no command, and -u is never read.
        {{"-mode", "X", "init", "-u", "a"}, missing(plus(kMissingSignIn, "-file (File)")), "", 1},
        {{"init", "-u", "a", "extra", "-p", "b"},
         missing({"-p (Password)", "-o (Organization)", "-pr (Project)", "-r (Repository)"}),
         "",
         1},
        {{"init", "-u=", "-p", "b", "-o", "c", "-pr", "d", "-r", "e"},
         missing({"-u (Username)"}),
         "",
         1},
        {{"close", "-u", "a", "-p", "b", "-o", "c", "-pr", "d", "-r", "e", "-runId="},
         missing({"-runId (Run Id)"}),
         "",
         1},
        // An empty first argument is no command; the options after it are read.
        {{"", "-mode", "X", "-u", "a", "-file", "f"},
         missing({"-p (Password)", "-o (Organization)", "-pr (Project)", "-r (Repository)"}),
         "",
         1},
    });
}

// A command counts only as the first argument, so "-u alice init" still watches, while "init -mode
// I" runs init whatever the mode. The watch mode doesn't check -op here, since the prompt comes up
// even with X.
TEST(CommandLine, WatchModeOnlyForModeIWithoutCommand) {
    expect_cases({
        {{}, kWatchModeOut, kWatchModeErr, 1},
        {{"-u", "alice", "init"}, kWatchModeOut, kWatchModeErr, 1},
        {{"-mode", "I", "-op", "X"}, kWatchModeOut, kWatchModeErr, 1},
        // Any other mode value, also these near misses, is a one-shot run.
        {{"-mode", "i"}, missing(plus(kMissingSignIn, "-file (File)")), "", 1},
        {{"-mode", "I "}, missing(plus(kMissingSignIn, "-file (File)")), "", 1},
        {{"-mode="}, missing(plus(kMissingSignIn, "-file (File)")), "", 1},
        {{"init", "-mode", "I"}, missing(kMissingSignIn), "", 1},
    });
}

TEST(CommandLine, UnknownOperationIsRefusedBeforeAnyRequest) {
    // Holds every mandatory option of a one-shot run, so only the operation can be refused. Note
    // that "-op=" gives an empty operation, which is refused and not replaced by the default UP.
    const std::vector<std::string> complete = {"-mode", "X",   "-u", "a",  "-p", "b",     "-o",
                                               "c",     "-pr", "d",  "-r", "e",  "-file", "f"};
    // The empty standard error matters: with the blank endpoints a token request would have logged
    // an error, as the next test shows.
    expect_cases({
        {plus(plus(complete, "-op"), "X"), "Unknown Operation: X, exiting agent\n", "", 1},
        {plus(plus(complete, "-op"), "up"), "Unknown Operation: up, exiting agent\n", "", 1},
        {plus(complete, "-op="), "Unknown Operation: , exiting agent\n", "", 1},
        // Missing options are reported first.
        {{"-mode", "X", "-op", "X"}, missing(plus(kMissingSignIn, "-file (File)")), "", 1},
    });
}

TEST(CommandLine, FailedTokenRequestIsLoggedAndEndsWithStatus1) {
    const std::vector<std::string> sign_in = {"-u", "a",   "-p", "b",  "-o",
                                              "c",  "-pr", "d",  "-r", "e"};
    // Puts the sign-in options between head and tail, because a command must stay the first
    // argument.
    auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
        head.insert(head.end(), sign_in.begin(), sign_in.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // These get past all option checks and fail only at the token. The init and close cases carry
    // -op X to show that commands don't check the operation.
    const std::vector<std::vector<std::string>> cases = {
        with({"-mode", "i"}, {"-file", "f", "-op", "P"}),
        with({"-mode", "X"}, {"-file", "f", "-op", "U"}),
        with({"-mode", "X"}, {"-file", "f"}),
        with({"init"}, {"-op", "X"}),
        with({"close"}, {"-runId", "r", "-op", "X"}),
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(describe(args));
        testsupport::RunResult result = run(args);
        EXPECT_EQ(result.out, "");
        std::string err = testsupport::mask_log_prefixes(result.err);
        // Only the start is fixed; the reason that follows is left open.
        EXPECT_TRUE(err.starts_with("<ts> Error getting token: ")) << err;
        // Exactly one line: the first newline must also be the last character. The ends_with test
        // comes first, so empty output fails before size() - 1 is used.
        EXPECT_TRUE(err.ends_with("\n") && err.find('\n') == err.size() - 1) << err;
        EXPECT_EQ(result.exit_status, 1);
    }
}

// Owns the two ends of a pipe.
// Without even a program name there is no command and the default mode applies.
TEST(CommandLine, EmptyArgumentVectorTakesTheWatchMode) {
    testsupport::RunOptions options;
    // Goes to run_agent directly, since run() would supply a program name through argv0.
    options.empty_argv = true;
    testsupport::RunResult result = testsupport::run_agent(options);
    EXPECT_EQ(result.out, kWatchModeOut);
    EXPECT_EQ(testsupport::mask_log_prefixes(result.err), kWatchModeErr);
    EXPECT_EQ(result.exit_status, 1);
}

// On Linux this file holds the arguments of the process, each ended by a NUL byte. Reading through
// the buffer iterator keeps those bytes and any spaces; a file that can't be opened gives "".
std::string read_cmdline(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The token request comes after the options are read, so while the identity server holds its
// answer back the agent's visible command line must already be wiped.
TEST(CommandLine, PasswordIsWipedFromTheVisibleCommandLine) {
    // Declared before the agent, so it is destroyed after it.
    testsupport::RecordingServer identity;
    testsupport::ScriptedReply held;
    // Holds the answer long enough for the command line to be read while the agent is still
    // waiting for its token.
    held.delay = std::chrono::seconds(30);
    identity.add_reply(held);

    testsupport::RunOptions options;
    options.argv0 = "./dravelAgent";
    // The password is given in both spellings, as an argument of its own after -p and joined to
    // the option in --p=secret, since each has to be wiped differently.
    options.args = {"-mode", "X",  "-u", "a",     "-p", "secret", "-o", "c",         "-pr",
                    "d",     "-r", "e",  "-file", "f",  "-op",    "P",  "--p=secret"};
    options.env = {{"KEYCLOAK_TOKEN_URL", identity.url("/token")}};
    testsupport::BackgroundProcess agent(DRAVEL_AGENT_PATH, options);
    // Seeing the request proves that the options have been read; an earlier look could still find
    // the password in place.
    ASSERT_TRUE(identity.wait_for_requests(1, std::chrono::seconds(20)));

    // The NUL is appended as a char; as the string literal "\0" it would add nothing.
    std::string expected = options.argv0 + '\0';
    for (const std::string& arg : options.args) {
        // Wiping keeps the length, six x for the six letters of "secret", and leaves the "--p="
        // part and all other arguments as they were.
        expected += arg == "secret" ? "xxxxxx" : arg == "--p=secret" ? "--p=xxxxxx" : arg;
        expected += '\0';
    }
    EXPECT_EQ(read_cmdline(agent.pid()), expected);
    // The identity server still gets the real password.
    EXPECT_NE(identity.requests()[0].body.find("password=secret&"), std::string::npos);
}

}  // namespace
