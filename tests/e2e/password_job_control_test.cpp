// End to end: job control during the password entry at a pseudo-terminal. A stop puts the
// terminal's settings back, and the continue turns echo off again, whatever the shell did.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <fstream>
#include <sstream>

#include "e2e/agent_fixture.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// The state letter of /proc/PID/stat: 'T' while stopped. A stop announces itself nowhere else
// that the test can wait on without reaping the child.
char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

class PasswordJobControlTest : public AgentTest {
  protected:
    static bool echo_is(const BackgroundProcess& agent, bool on) {
        auto settings = agent.terminal_settings();
        return settings && ((settings->c_lflag & ECHO) != 0) == on;
    }
};

TEST_F(PasswordJobControlTest, AStoppedEntryShowsNothingTypedAfterTheContinue) {
    // The suspend key and a read or a change of the terminal from the background stop through
    // the handler; SIGSTOP stops without one, and only the continue can mend what the shell did.
    for (int number : {SIGTSTP, SIGTTIN, SIGTTOU, SIGSTOP}) {
        SCOPED_TRACE(number);
        RunOptions options;
        options.env = environment();
        options.cwd = workdir.path();
        options.terminal = true;
        options.own_process_group = true;
        BackgroundProcess agent(DRAVEL_AGENT_PATH, options);
        ASSERT_TRUE(agent.wait_for_output("Username or email: ", kWait)) << agent.out();
        const struct termios before = agent.terminal_settings().value();
        ASSERT_NE(before.c_lflag & ECHO, 0u);
        agent.write_input("alice\r");
        ASSERT_TRUE(agent.wait_for_output("Enter your password: ", kWait)) << agent.out();
        // The entry turns echo off just after the prompt; nothing announces that moment.
        ASSERT_TRUE(eventually([&] { return echo_is(agent, false); }, kWait));

        ASSERT_EQ(kill(agent.pid(), number), 0);
        ASSERT_TRUE(eventually([&] { return process_state(agent.pid()) == 'T'; }, kWait));
        if (number != SIGSTOP) {
            auto stopped = agent.terminal_settings().value();
            EXPECT_EQ(stopped.c_lflag, before.c_lflag);
            EXPECT_EQ(stopped.c_iflag, before.c_iflag);
        }
        // What an interactive shell does while the job is stopped: echo on for its own prompt.
        struct termios shell = agent.terminal_settings().value();
        shell.c_lflag |= ECHO;
        ASSERT_TRUE(agent.set_terminal_settings(shell));

        ASSERT_EQ(kill(agent.pid(), SIGCONT), 0);
        EXPECT_TRUE(eventually([&] { return echo_is(agent, false); }, kWait));
        agent.write_input("secret\r");
        ASSERT_TRUE(agent.wait_for_output("Organization: ", kWait)) << agent.out();
        EXPECT_EQ(agent.out(),
                  "Username or email: alice\r\nEnter your password: \r\nOrganization: ");
        EXPECT_TRUE(echo_is(agent, true));
        auto forms = requests_to("/token");
        ASSERT_FALSE(forms.empty());
        EXPECT_EQ(forms.back().body,
                  "client_id=frontend&grant_type=password&password=secret&scope=openid"
                  "&username=alice");
        agent.stop(SIGTERM);
    }
}

}  // namespace
}  // namespace testsupport
