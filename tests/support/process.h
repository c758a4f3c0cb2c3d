// Runs a program as a child process and captures its standard output, error and exit status.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct RunOptions {
    std::vector<std::string> args;               // without the program's name
    std::map<std::string, std::string> env;      // the child's whole environment (PATH is added)
    std::string stdin_data;                      // written to the child's standard input
    std::filesystem::path cwd;                   // empty: the test's working directory
    std::chrono::milliseconds timeout{60'000};   // the child is killed after this long
    std::string argv0;                           // empty: the program's path
};

struct RunResult {
    int exit_status = -1;   // -1 when killed by a signal
    int signal = 0;
    bool timed_out = false;
    std::string out;
    std::string err;
};

/// Runs `program` to its end (or until the timeout) and returns what it printed.
RunResult run_process(const std::filesystem::path& program, const RunOptions& options);

/// Runs the built agent.
RunResult run_agent(const RunOptions& options);

/// Replaces every log prefix "YYYY/MM/DD HH:MM:SS " at the start of a line with "<ts> ", so
/// standard error can be compared byte for byte.
std::string mask_log_prefixes(const std::string& text);

/// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace testsupport
