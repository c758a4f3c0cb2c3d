// The bash completion as a user gets it: the package built and unpacked, then a login shell at a
// terminal, with bash-completion enabled as the README says, completes the agent's options.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "support/process.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kBashCompletion = "/usr/share/bash-completion/bash_completion";

// The package as `make package` builds it from this build folder, into `folder`; its path, or
// empty when CPack failed (with its output in `log`).
std::filesystem::path build_package(const std::filesystem::path& folder, std::string& log) {
    const std::string config = DRAVEL_BINARY_DIR "/CPackConfig.cmake";
    RunOptions options;
    options.args = {"-G", "DEB", "-B", folder.string(), "--config", config};
    options.cwd = DRAVEL_BINARY_DIR;
    options.timeout = 120s;
    RunResult packed = run_process(DRAVEL_CPACK, options);
    log = packed.out + packed.err;
    if (packed.exit_status != 0) {
        return {};
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".deb") {
            return entry.path();
        }
    }
    return {};
}

// Lines appended to a copy of a file.
void copy_with(const std::filesystem::path& from, const std::filesystem::path& to,
               const std::string& lines) {
    std::ifstream in(from);
    std::ofstream(to) << std::string(std::istreambuf_iterator<char>(in), {}) << lines;
}

TEST(Completion, ALoginShellCompletesTheAgentsOptionsFromTheInstalledPackage) {
    if (!std::filesystem::exists(kBashCompletion)) {
        GTEST_SKIP() << kBashCompletion << " is missing: make deps installs bash-completion";
    }
    TempDir work;
    std::string log;
    const std::filesystem::path deb = build_package(work.path() / "package", log);
    ASSERT_FALSE(deb.empty()) << log;
    // Installed into a folder of its own, as dpkg would install it into /, so that the test
    // leaves the system as it is.
    const std::filesystem::path root = work.path() / "root";
    RunOptions unpack;
    unpack.args = {"-x", deb.string(), root.string()};
    RunResult unpacked = run_process("/usr/bin/dpkg-deb", unpack);
    ASSERT_EQ(unpacked.exit_status, 0) << unpacked.err;

    // Root's home as Debian makes it, with bash-completion enabled as the README says, and the
    // unpacked package's programs first on the PATH (where /usr/bin would be).
    const std::filesystem::path home = work.path() / "home";
    std::filesystem::create_directories(home);
    copy_with("/usr/share/base-files/dot.profile", home / ".profile",
              "PATH=" + (root / "usr/bin").string() + ":$PATH\n");
    copy_with("/usr/share/base-files/dot.bashrc", home / ".bashrc",
              "[ -f /usr/share/bash-completion/bash_completion ] && "
              ". /usr/share/bash-completion/bash_completion\n");

    RunOptions shell;
    // An interactive shell needs its standard error on the terminal too.
    shell.args = {"-c", "exec bash -l 2>&1"};
    shell.env = {{"HOME", home.string()},
                 {"TERM", "dumb"},
                 // Where bash-completion looks for a command's completion on demand: the
                 // unpacked package's share folder, as /usr/share is for the installed one.
                 {"XDG_DATA_DIRS", (root / "usr/share").string()}};
    shell.terminal = true;
    BackgroundProcess bash("/bin/bash", shell);
    // A text that only the shell's answer holds, never the echo of what was typed.
    auto run_line = [&](const std::string& line, const std::string& answer) {
        bash.write_input(line);
        return bash.wait_for_output(answer, 30s);
    };
    ASSERT_TRUE(run_line("echo ready-$((6 * 7))\r", "ready-42")) << bash.out();

    bash.write_input("dravelAgent -m\t");
    ASSERT_TRUE(bash.wait_for_output("dravelAgent -mode ", 30s)) << bash.out();
    // The completed line, as the shell reads it: Ctrl-A and Ctrl-E wrap it in a command that
    // counts its words.
    ASSERT_TRUE(run_line("\x01set -- \x05; echo \"words=$#:$*:\"\r", "words=2:dravelAgent -mode:"))
        << bash.out();
    // The completion came from the package's file, loaded on demand.
    ASSERT_TRUE(run_line("shopt -s extdebug; declare -F _dravelAgent | sed 's/^/[from] /'\r",
                         "[from] _dravelAgent "))
        << bash.out();
    EXPECT_TRUE(bash.wait_for_output(
        (root / "usr/share/bash-completion/completions/dravelAgent").string(), 30s))
        << bash.out();
    bash.write_input("exit\r");
    std::optional<RunResult> ended = bash.wait(30s);
    EXPECT_TRUE(ended) << bash.out();
}

}  // namespace
}  // namespace testsupport
