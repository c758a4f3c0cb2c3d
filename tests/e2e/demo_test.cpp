// make demo's script at a terminal: its banner, the sign-in, one file, and Ctrl-C as its end.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "support/process.h"

namespace testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The number of characters (not bytes) of a UTF-8 line.
std::size_t columns(const std::string& line) {
    std::size_t count = 0;
    for (char c : line) {
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return count;
}

// A port on 127.0.0.1 that this test holds (listening) until it lets it go.
class HeldPort {
  public:
    HeldPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (socket_ && ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::listen(socket_.get(), 1) == 0 &&
            ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    int port() const { return port_; }
    void release() { socket_ = platform::system::Fd(); }

  private:
    platform::system::Fd socket_;
    int port_ = 0;
};

// A port that was free a moment ago. The demo moves on to the next one if it is taken by then.
int free_port() {
    return HeldPort().port();
}

// The demo's settings for a run in `work`, at a terminal of its own, started by bash with
// `args`.
RunOptions demo_options(const TempDir& work, std::vector<std::string> args) {
    RunOptions options;
    options.args = std::move(args);
    options.env = {{"DEMO_BUILD", DRAVEL_BINARY_DIR},
                   {"DEMO_WORK", (work.path() / "demo").string()},
                   {"DEMO_USER", "tester"},
                   {"DEMO_PASSWORD", "demo-test-pass"},
                   {"DEMO_PORT", std::to_string(free_port())},
                   {"HOME", work.path().string()}};
    options.terminal = true;
    return options;
}

// Waits until the agent's first prompt shows. The banner names the prompts too, so it is the
// second of its kind.
bool wait_for_the_agents_prompt(BackgroundProcess& demo) {
    return demo.wait_until(
        [](const std::string& out, const std::string&) {
            return count_of(out, "Username or email: ") == 2;
        },
        30s);
}

TEST(Demo, BannerFitsTheTerminalAndCtrlCEndsItWithTheSummary) {
    TempDir work;
    // Standard error on the terminal too, as at a user's terminal: the script's job control
    // works through it.
    RunOptions options =
        demo_options(work, {"-c", "exec 2>&1; exec \"$0\"", DRAVEL_SOURCE_DIR "/demo/run.sh"});
    BackgroundProcess demo("/bin/bash", options);
    ASSERT_TRUE(wait_for_the_agents_prompt(demo)) << demo.out() << demo.err();
    const std::string banner = demo.out().substr(0, demo.out().rfind("Username or email: "));
    std::istringstream lines(banner);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        EXPECT_LE(columns(line), 80u) << line;
    }
    // The page's address and the folder stand alone on their lines, whole.
    const std::filesystem::path watched = work.path() / "demo" / "upload_files";
    EXPECT_TRUE(std::regex_search(
        banner, std::regex("\r\n    http://127\\.0\\.0\\.1:[0-9]+/\\?refresh=5\r\n")))
        << banner;
    EXPECT_THAT(banner, HasSubstr("\r\n    " + watched.string() + "\r\n"));
    EXPECT_TRUE(std::filesystem::is_directory(watched)) << "made before the agent starts";

    for (const auto& [prompt, answer] : std::initializer_list<std::pair<const char*, const char*>>{
             {"Enter your password: ", "tester\r"},
             {"Organization: ", "demo-test-pass\r"},
             {"Project: ", "acme\r"},
             {"Repository: ", "checkout\r"}}) {
        demo.write_input(answer);
        // The banner shows some prompts too: only what comes after it counts.
        ASSERT_TRUE(demo.wait_until(
            [&, prompt = std::string(prompt)](const std::string& out, const std::string&) {
                return out.find(prompt, banner.size()) != std::string::npos;
            },
            30s))
            << demo.out() << demo.err();
    }
    demo.write_input("web-tests\r");
    ASSERT_TRUE(demo.wait_for_output("[demo] Signed in; the agent is watching", 30s))
        << demo.out() << demo.err();

    std::filesystem::copy_file(DRAVEL_SOURCE_DIR "/examples/inventory-api-passing.xml",
                               watched / "inventory-api-passing.xml");
    ASSERT_TRUE(demo.wait_for_output("✅ Upload completed!", 30s)) << demo.out() << demo.err();

    demo.write_input("\x03");  // Ctrl-C at the terminal
    std::optional<RunResult> ended = demo.wait(30s);
    ASSERT_TRUE(ended) << demo.out();
    EXPECT_EQ(ended->exit_status, 0) << demo.out() << demo.err();
    EXPECT_THAT(demo.out(), HasSubstr("Files the stand-in service received and processed:\r\n"
                                      "  inventory-api-passing.xml tests=5 failures=0 errors=0 "
                                      "skipped=0\r\n"));
    EXPECT_THAT(demo.out(), Not(HasSubstr("Folder not found")));
}

// The stand-in keeps its port from one demo to the next, so that a page left open works again;
// when another program holds the port, the demo takes the next free one and says so.
TEST(Demo, KeepsItsPortAcrossRunsAndTakesTheNextFreeOneWhenItIsTaken) {
    TempDir work;
    HeldPort held;
    ASSERT_NE(held.port(), 0) << std::strerror(errno);
    const std::string wanted = std::to_string(held.port());
    // Starts the demo, reads the address in its banner, and ends it with Ctrl-C at the first
    // prompt.
    auto banner_of_a_demo = [&]() -> std::string {
        RunOptions options = demo_options(work, {DRAVEL_SOURCE_DIR "/demo/run.sh"});
        options.env["DEMO_PORT"] = wanted;
        BackgroundProcess demo("/bin/bash", options);
        if (!wait_for_the_agents_prompt(demo)) {
            ADD_FAILURE() << demo.out() << demo.err();
            return "";
        }
        const std::string banner = demo.out();
        demo.write_input("\x03");
        std::optional<RunResult> ended = demo.wait(30s);
        EXPECT_TRUE(ended && ended->exit_status == 0) << demo.out() << demo.err();
        return banner;
    };
    const std::regex address("\r\n    http://127\\.0\\.0\\.1:([0-9]+)/\\?refresh=5\r\n  (.*)\r\n");

    std::smatch match;
    const std::string moved = banner_of_a_demo();
    ASSERT_TRUE(std::regex_search(moved, match, address)) << moved;
    const std::string taken_over = match[1].str();
    EXPECT_GT(std::stoi(taken_over), held.port());
    EXPECT_EQ(match[2].str(),
              "(port " + wanted + " is taken by another program, so " + taken_over + " this time)");

    held.release();
    const std::string again = banner_of_a_demo();
    ASSERT_TRUE(std::regex_search(again, match, address)) << again;
    EXPECT_EQ(match[1].str(), wanted);
    EXPECT_EQ(match[2].str(), "(port " + wanted + ", as always)");
}

// As a newcomer keeps a log of it: `make demo 2>&1 | tee demo.log`. Ctrl-C at the terminal
// goes to its whole foreground process group, make and tee included: the demo must still end
// with its summary, through a tee that is still there, and with status 0 from make. A mistyped
// password on the way only asks again.
TEST(Demo, ThroughMakeAndTeeAWrongPasswordIsAskedAgainAndCtrlCEndsWithTheSummary) {
    TempDir work;
    const std::filesystem::path makefile = work.path() / "Makefile";
    const std::filesystem::path log = work.path() / "demo.log";
    std::ofstream(makefile) << "demo:\n\t" DRAVEL_SOURCE_DIR "/demo/run.sh\n";
    RunOptions options = demo_options(work, {"-c",
                                             "make --no-print-directory -f \"$0\" demo 2>&1 | "
                                             "tee \"$1\"; echo \"statuses ${PIPESTATUS[*]}\"",
                                             makefile.string(), log.string()});
    options.env["PATH"] = "/usr/bin:/bin";
    BackgroundProcess demo("/bin/bash", options);
    // What comes after the banner counts.
    ASSERT_TRUE(wait_for_the_agents_prompt(demo)) << demo.out() << demo.err();
    const std::size_t banner_end = demo.out().rfind("Username or email: ");
    auto answer = [&](const std::string& prompt, std::size_t times, const std::string& typed) {
        ASSERT_TRUE(demo.wait_until(
            [&](const std::string& out, const std::string&) {
                return count_of(out.substr(banner_end), prompt) >= times;
            },
            30s))
            << prompt << "\n"
            << demo.out();
        demo.write_input(typed);
    };
    answer("Username or email: ", 1, "tester\r");
    answer("Enter your password: ", 1, "mistyped\r");
    ASSERT_TRUE(demo.wait_for_output("[demo] The sign-in failed", 30s)) << demo.out();
    answer("Username or email: ", 2, "tester\r");
    answer("Enter your password: ", 2, "demo-test-pass\r");
    answer("Organization: ", 1, "acme\r");
    answer("Project: ", 1, "checkout\r");
    answer("Repository: ", 1, "web-tests\r");
    ASSERT_TRUE(demo.wait_for_output("[demo] Signed in; the agent is watching", 30s)) << demo.out();

    // A file the stand-in refuses, moved in whole.
    const std::filesystem::path watched = work.path() / "demo" / "upload_files";
    std::ofstream(work.path() / "not-junit.xml") << "<report/>\n";
    std::filesystem::rename(work.path() / "not-junit.xml", watched / "not-junit.xml");
    ASSERT_TRUE(demo.wait_for_output("Error uploading file: ", 30s)) << demo.out();

    demo.write_input("\x03");  // Ctrl-C at the terminal
    std::optional<RunResult> ended = demo.wait(30s);
    ASSERT_TRUE(ended) << demo.out();
    const std::string summary =
        "Files the stand-in service received and processed:\r\n  none\r\n"
        "Files the stand-in service refused to process, and why:\r\n"
        "  not-junit.xml: not JUnit XML: root element is <report>, not <testsuites> or "
        "<testsuite>\r\n";
    EXPECT_THAT(demo.out(), HasSubstr(summary));
    // make and tee both ended well: make saw no interrupt, tee wrote the whole log.
    EXPECT_THAT(demo.out(), HasSubstr("statuses 0 0\r\n"));
    EXPECT_THAT(demo.out(), Not(HasSubstr("make: ***")));
    std::ifstream log_file(log);
    const std::string logged(std::istreambuf_iterator<char>(log_file), {});
    EXPECT_THAT(logged, HasSubstr("Its whole log: "));
    EXPECT_EQ(count_of(logged, "Error getting token: "), 1u) << logged;
}

}  // namespace
}  // namespace testsupport
