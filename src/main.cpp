// dravelAgent entry: command line, dispatch of the one-shot actions, and the watch mode.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "auth/token_request.h"
#include "config/credentials.h"
#include "file/upload.h"
#include "integration/runs.h"
#include "platform/log.h"
#include "platform/option_parser.h"
#include "platform/output.h"

namespace {

using platform::options::OptionDefinition;

// In the order the options are defined; the listing sorts them itself.
constexpr std::array<OptionDefinition, 9> kOptions{{
    {"mode", "I", "App Mode"},
    {"u", "", "User Name"},
    {"p", "", "User Password"},
    {"o", "", "Organization Name"},
    {"pr", "", "Project Name"},
    {"r", "", "Repository Name"},
    {"file", "", "File Name"},
    {"op", "UP", "Operation: [UP], U or P"},
    {"runId", "", "Run Id"},
}};

// The program name stays "./dravelAgent" whatever name the agent was started under.
constexpr std::string_view kUsageText =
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
    "Process] (default: UP)";

void printHelp() {
    platform::print_line({kUsageText});
}

/// The interactive watch mode; not part of this build yet.
[[noreturn]] void run_watch_mode() {
    platform::log::line({"The interactive watch mode is not available in this build."});
    platform::exit_process(platform::kExitFailure);
}

std::vector<std::string> missingParams(const platform::options::ParsedOptions& options,
                                       bool initParam, bool closeParam) {
    std::vector<std::string> missing;
    if (options.value("u").empty())
        missing.emplace_back("-u (Username)");
    if (options.value("p").empty())
        missing.emplace_back("-p (Password)");
    if (options.value("o").empty())
        missing.emplace_back("-o (Organization)");
    if (options.value("pr").empty())
        missing.emplace_back("-pr (Project)");
    if (options.value("r").empty())
        missing.emplace_back("-r (Repository)");
    if (closeParam && options.value("runId").empty())
        missing.emplace_back("-runId (Run Id)");
    if (!initParam && !closeParam && options.value("file").empty()) {
        missing.emplace_back("-file (File)");
    }
    return missing;
}

}  // namespace

int main(int argc, char** argv) {
    // argc may be 0 when the agent is started with an empty argument vector: then there is no
    // command and the listing (never needed then) would name the program "".
    std::vector<std::string_view> args(argv, argv + argc);

    std::size_t first = args.size();
    std::string_view command;
    if (args.size() > 1) {
        std::string_view firstArg = args[1];
        bool isFlag = !firstArg.empty() && firstArg[0] == '-';
        if (isFlag) {
            first = 1;
        } else {
            first = 2;
            command = firstArg;
        }
    }

    auto parsed = platform::options::parse(kOptions, args, first);
    if (!parsed) {
        platform::print_error_text(parsed.error().error_text);
        platform::exit_process(parsed.error().exit_status);
    }
    const platform::options::ParsedOptions& options = *parsed;
    // The password must not stay readable in /proc/PID/cmdline; the parsed values are copies.
    platform::options::wipe_values({argv, static_cast<std::size_t>(argc)}, options, "p");

    bool initParam = false;
    bool closeParam = false;
    if (command == "help") {
        printHelp();
        return platform::kExitOk;
    } else if (command == "init") {
        initParam = true;
    } else if (command == "close") {
        closeParam = true;
    } else if (!command.empty()) {
        platform::print_text("Unknown Command: " + std::string(command) + ", exiting agent\n");
        platform::exit_process(platform::kExitFailure);
    }

    if (options.value("mode") == "I" && !initParam && !closeParam)
        run_watch_mode();

    std::vector<std::string> missing = missingParams(options, initParam, closeParam);
    if (!missing.empty()) {
        platform::print_line({"Error: missing mandatory options:"});
        for (const std::string& entry : missing)
            platform::print_line({entry});
        platform::exit_process(platform::kExitFailure);
    }

    // An unknown operation is refused before anything is sent, so a typo does not pass for a
    // successful run.
    const std::string& op = options.value("op");
    if (!initParam && !closeParam && op != "UP" && op != "U" && op != "P") {
        platform::print_text("Unknown Operation: " + op + ", exiting agent\n");
        platform::exit_process(platform::kExitFailure);
    }

    config::Creds.Username = options.value("u");
    config::Creds.Password = options.value("p");
    config::Creds.Organization = options.value("o");
    config::Creds.Project = options.value("pr");
    config::Creds.Repository = options.value("r");
    config::Creds.RunId = options.value("runId");

    // A failed request ends with status 1, so a script can tell that nothing was done.
    auto token = auth::GetAccessToken();
    if (!token) {
        platform::log::line({"Error getting token:", token.error().message});
        platform::exit_process(platform::kExitFailure);
    }

    if (initParam) {
        std::string id = integration::CreateRun(*token);
        platform::print_line({"Run Created: ", id});
    } else if (closeParam) {
        integration::CloseRun(*token);
        platform::print_line({"Closing the run: ", config::Creds.RunId});
    } else if (op == "P") {
        platform::print_line({"process only"});
    } else if (op == "U") {
        platform::print_line({"upload only"});
    } else {
        auto uploaded = file::UploadFile(options.value("file"), *token);
        if (!uploaded) {
            platform::log::line({"Error uploading file:", uploaded.error().message});
            platform::exit_process(platform::kExitFailure);
        }
    }
    return platform::kExitOk;
}
