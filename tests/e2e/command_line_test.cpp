// The agent's command line as a script sees it: output, log and exit status of the real binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace {

const std::string kListing =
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

const std::string kWatchModeMissing =
    "<ts> The interactive watch mode is not available in this build.\n";

std::string missing(const std::vector<std::string>& entries) {
    std::string out = "Error: missing mandatory options:\n";
    for (const std::string& entry : entries)
        out += entry + "\n";
    return out;
}

const std::vector<std::string> kSignIn = {"-u (Username)", "-p (Password)", "-o (Organization)",
                                          "-pr (Project)", "-r (Repository)"};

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
    options.timeout = std::chrono::milliseconds(20'000);
    return testsupport::run_agent(options);
}

std::string describe(const std::vector<std::string>& args) {
    std::string label = "args:";
    for (const std::string& arg : args)
        label += " [" + arg + "]";
    return label;
}

struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;  // log prefixes masked
    int status;
};

void expect_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.args));
        testsupport::RunResult result = run(c.args);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(testsupport::mask_log_prefixes(result.err), c.err);
        EXPECT_EQ(result.exit_status, c.status);
    }
}

TEST(CommandLine, HelpCommandAndListingRequests) {
    expect_cases({
        {{"help"}, kUsage, "", 0},
        {{"help", "-u", "a", "ignored", "-x"}, kUsage, "", 0},
        {{"-h"}, "", kListing, 0},
        {{"--help"}, "", kListing, 0},
        {{"-help=x"}, "", kListing, 0},
        {{"init", "-u", "a", "--h"}, "", kListing, 0},
    });
}

TEST(CommandLine, ParserFailuresEndWithStatus2BeforeAnyCommandIsLookedAt) {
    expect_cases({
        {{"-x"}, "", "flag provided but not defined: -x\n" + kListing, 2},
        {{"--Mode=I"}, "", "flag provided but not defined: -Mode\n" + kListing, 2},
        {{"init", "-u"}, "", "flag needs an argument: -u\n" + kListing, 2},
        {{"-mode", "X", "--runId"}, "", "flag needs an argument: -runId\n" + kListing, 2},
        {{"---u", "a"}, "", "bad flag syntax: ---u\n" + kListing, 2},
        {{"-=a"}, "", "bad flag syntax: -=a\n" + kListing, 2},
        {{"foo", "-x"}, "", "flag provided but not defined: -x\n" + kListing, 2},
        {{"help", "-x"}, "", "flag provided but not defined: -x\n" + kListing, 2},
    });
}

TEST(CommandLine, UnknownCommandsAreExact) {
    expect_cases({
        {{"HELP"}, "Unknown Command: HELP, exiting agent\n", "", 1},
        {{"Init", "-u", "a"}, "Unknown Command: Init, exiting agent\n", "", 1},
        {{"closed"}, "Unknown Command: closed, exiting agent\n", "", 1},
    });
}

TEST(CommandLine, MissingMandatoryOptionsAreListedInOrder) {
    expect_cases({
        {{"init"}, missing(kSignIn), "", 1},
        {{"close"}, missing(plus(kSignIn, "-runId (Run Id)")), "", 1},
        {{"-mode", "X"}, missing(plus(kSignIn, "-file (File)")), "", 1},
        // Parsing stops at init: no command, and -u is never read.
        {{"-mode", "X", "init", "-u", "a"}, missing(plus(kSignIn, "-file (File)")), "", 1},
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

TEST(CommandLine, WatchModeOnlyForModeIWithoutCommand) {
    expect_cases({
        {{}, "", kWatchModeMissing, 1},
        {{"-u", "alice", "init"}, "", kWatchModeMissing, 1},
        {{"-mode", "I", "-op", "X"}, "", kWatchModeMissing, 1},
        // Any other mode value, also these near misses, is a one-shot run.
        {{"-mode", "i"}, missing(plus(kSignIn, "-file (File)")), "", 1},
        {{"-mode", "I "}, missing(plus(kSignIn, "-file (File)")), "", 1},
        {{"-mode="}, missing(plus(kSignIn, "-file (File)")), "", 1},
        {{"init", "-mode", "I"}, missing(kSignIn), "", 1},
    });
}

TEST(CommandLine, UnknownOperationIsRefusedBeforeAnyRequest) {
    const std::vector<std::string> complete = {"-mode", "X",   "-u", "a",  "-p", "b",     "-o",
                                               "c",     "-pr", "d",  "-r", "e",  "-file", "f"};
    expect_cases({
        {plus(plus(complete, "-op"), "X"), "Unknown Operation: X, exiting agent\n", "", 1},
        {plus(plus(complete, "-op"), "up"), "Unknown Operation: up, exiting agent\n", "", 1},
        {plus(complete, "-op="), "Unknown Operation: , exiting agent\n", "", 1},
        // Missing options are reported first.
        {{"-mode", "X", "-op", "X"}, missing(plus(kSignIn, "-file (File)")), "", 1},
    });
}

TEST(CommandLine, FailedTokenRequestIsLoggedAndEndsWithStatus1) {
    const std::vector<std::string> signIn = {"-u", "a",   "-p", "b",  "-o",
                                             "c",  "-pr", "d",  "-r", "e"};
    auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
        head.insert(head.end(), signIn.begin(), signIn.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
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
        EXPECT_TRUE(err.starts_with("<ts> Error getting token: ")) << err;
        EXPECT_TRUE(err.ends_with("\n") && err.find('\n') == err.size() - 1) << err;
        EXPECT_EQ(result.exit_status, 1);
    }
}

// Owns the two ends of a pipe.
struct PipeEnds {
    int read_end = -1;
    int write_end = -1;
    PipeEnds() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0)
            read_end = fds[0], write_end = fds[1];
    }
    ~PipeEnds() {
        if (read_end >= 0)
            close(read_end);
        if (write_end >= 0)
            close(write_end);
    }
};

// Starts the agent with exactly `args` as its argument vector (the name included, so it can
// be empty), standard output discarded and standard error on `err_fd`; -1 when that fails.
pid_t spawn_agent(std::vector<std::string> args, int err_fd) {
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    char empty_token_url[] = "KEYCLOAK_TOKEN_URL=";
    char* envp[] = {empty_token_url, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, DRAVEL_AGENT_PATH, &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

std::string read_all(int fd) {
    std::string text;
    char buffer[8192];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, n);
    return text;
}

// Without even a program name there is no command and the default mode applies.
TEST(CommandLine, EmptyArgumentVectorTakesTheWatchMode) {
    PipeEnds err;
    ASSERT_GE(err.read_end, 0);
    pid_t pid = spawn_agent({}, err.write_end);
    ASSERT_GT(pid, 0);
    close(err.write_end);
    err.write_end = -1;
    std::string logged = read_all(err.read_end);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(testsupport::mask_log_prefixes(logged), kWatchModeMissing);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

std::string read_cmdline(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The agent's standard error is a pipe that is already full, so its first log line (written
// after the options are parsed) holds it alive until the test drains the pipe.
TEST(CommandLine, PasswordIsWipedFromTheVisibleCommandLine) {
    PipeEnds err;
    ASSERT_GE(err.read_end, 0);
    fcntl(err.write_end, F_SETPIPE_SZ, 4096);
    fcntl(err.write_end, F_SETFL, O_NONBLOCK);
    const std::string filler(4096, '.');
    while (write(err.write_end, filler.data(), filler.size()) > 0) {
    }
    fcntl(err.write_end, F_SETFL, 0);

    std::vector<std::string> args = {
        "./dravelAgent", "-mode", "X",  "-u", "a",     "-p", "secret", "-o", "c",
        "-pr",           "d",     "-r", "e",  "-file", "f",  "-op",    "P",  "--p=secret"};
    pid_t pid = spawn_agent(args, err.write_end);
    ASSERT_GT(pid, 0);
    close(err.write_end);
    err.write_end = -1;

    // Until the agent has exec'd and parsed, cmdline shows the test or the original arguments;
    // afterwards the agent is stuck in its log write with the wiped arguments.
    std::string expected;
    for (const std::string& arg : args) {
        expected += arg == "secret" ? "xxxxxx" : arg == "--p=secret" ? "--p=xxxxxx" : arg;
        expected += '\0';
    }
    std::string cmdline;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
        cmdline = read_cmdline(pid);
        if (cmdline == expected)
            break;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(exited);
    EXPECT_EQ(cmdline, expected);
    EXPECT_EQ(cmdline.find("secret"), std::string::npos);

    std::string logged;
    char buffer[8192];
    for (ssize_t n; (n = read(err.read_end, buffer, sizeof buffer)) > 0;)
        logged.append(buffer, n);
    if (!exited)
        waitpid(pid, &status, 0);
    EXPECT_NE(logged.find("Error getting token: "), std::string::npos);
    EXPECT_EQ(logged.find("secret"), std::string::npos);
}

}  // namespace
