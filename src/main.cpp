// dravelAgent entry: command line, dispatch of the one-shot actions, and the watch mode.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/sign_in.h"
#include "auth/token_request.h"
#include "command_line_options.h"
#include "config/credentials.h"
#include "config/dotenv.h"
#include "config/environment.h"
#include "file/new_file.h"
#include "file/upload.h"
#include "integration/runs.h"
#include "platform/exit.h"
#include "platform/log.h"
#include "platform/net/http_client.h"
#include "platform/output.h"
#include "platform/system/files.h"
#include "platform/system/secret.h"
#include "platform/system/watch_reader.h"
#include "platform/system/watcher.h"
#include "platform/text/option_parser.h"
#include "platform/text/text.h"

namespace {

using agent::kOptions;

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

// The watched folder is created on first use; only a path that does not exist is created, so a
// path the agent cannot look at is left for the watcher to refuse with its own error.
void ensure_folder(const std::string& dir) {
    if (platform::system::path_state(dir) != platform::system::PathState::missing)
        return;
    platform::print_line({"Folder not found. Creating:", dir});
    if (auto made = platform::system::make_directories(dir, 0777); !made)
        platform::log::fatal({"Error to create folder: " + made.error().message});
}

// The watched folder as the watch found it, and the end of its watch: once the folder is
// removed or moved away, or its path names another folder, that is said once, the entries held
// for it are dropped and nothing more is handled, whichever thread learns of it first.
class WatchedFolder {
  public:
    WatchedFolder(std::string dir, platform::system::FolderIdentity identity,
                  platform::system::watch::EventQueue& events)
        : dir_(std::move(dir)), identity_(std::move(identity)), events_(events) {}

    // For the handler's every look at an entry: the folder the watch was added to, never
    // another of the same name.
    std::optional<platform::system::Fd> reach() {
        if (ended_.load())
            return std::nullopt;
        auto folder = identity_.reach();
        if (!folder)
            end();
        return folder;
    }

    // On the reading thread, as each event that is not an entry is read.
    void report(const platform::system::watch::Event& event) {
        using platform::system::watch::EventKind;
        switch (event.kind) {
            case EventKind::overflow:
                platform::log::line({"Error:", platform::system::watch::kOverflowMessage});
                break;
            case EventKind::watch_ended:
                end();
                break;
            case EventKind::read_failed:
                platform::log::line({"Error:", event.path});
                break;
            case EventKind::created:
                break;
        }
    }

  private:
    void end() {
        if (ended_.exchange(true))
            return;
        // The agent stays up, as a supervisor expects, but says why it went quiet.
        platform::log::line({"Error: watched folder " + dir_ +
                             " was removed or moved; no further files will be handled"});
        events_.close();
    }

    const std::string dir_;
    const platform::system::FolderIdentity identity_;
    platform::system::watch::EventQueue& events_;
    std::atomic<bool> ended_{false};
};

// Hands every entry created in or moved into the folder to the handler, one at a time and in
// the kernel's order. The reader keeps taking events off the kernel's queue meanwhile, so a
// long wait for one file's writer loses none of those behind it; an idle agent sleeps.
[[noreturn]] void watch_forever(const config::Credentials& Creds,
                                platform::system::watch::EventQueue& events,
                                WatchedFolder& folder) {
    const file::ReachFolder reach = [&folder] { return folder.reach(); };
    for (;;)
        file::HandleNewFile(Creds, reach, events.pop().path);
}

/// The interactive watch mode: .env, sign-in, the folder, then every new file until the process
/// is ended from outside.
[[noreturn]] void run_watch_mode() {
    // A .env that is there but not used says why: what it holds is missing from the settings,
    // and the sign-in would otherwise fail later for a reason the log never names.
    if (auto dotenv = config::load_dotenv(); !dotenv) {
        platform::log::line({"Error loading .env file:",
                             dotenv.error().message + "; using system environment variables."});
    } else if (*dotenv == config::DotenvFile::missing) {
        platform::log::line({"No .env file found, using system environment variables."});
    }
    const config::Credentials Creds = auth::GetUserCredentials();

    std::string dir = config::watched_folder();
    ensure_folder(dir);
    auto watcher = platform::system::watch::Watcher::create();
    if (!watcher)
        platform::log::fatal({watcher.error().message});
    if (auto added = watcher->add(dir); !added)
        platform::log::fatal({added.error().message});
    // Taken right after the watch is added, so that it is of the folder the watch is on.
    auto identity = platform::system::FolderIdentity::of(dir);
    if (!identity)
        platform::log::fatal({identity.error().message});
    platform::system::watch::EventQueue events;
    WatchedFolder folder(dir, std::move(*identity), events);
    auto reader = platform::system::watch::WatchReader::start(
        *watcher, events,
        [&folder](const platform::system::watch::Event& event) { folder.report(event); });
    if (!reader)
        platform::log::fatal({reader.error().message});
    watch_forever(Creds, events, folder);
}

// A run that could not be created or closed: there is nothing a one-shot run can do without it.
[[noreturn]] void fail_run(const integration::RunFailure& failure) {
    for (const std::string& line : failure.lines)
        platform::print_text(line);
    platform::exit_process(platform::kExitFailure);
}

std::vector<std::string> missingParams(const platform::text::options::ParsedOptions& options,
                                       const platform::system::Secret& password, bool initParam,
                                       bool closeParam) {
    std::vector<std::string> missing;
    if (options.value("u").empty())
        missing.emplace_back("-u (Username)");
    if (password.empty())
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

/// A one-shot run: everything from the command line and the environment, one action, the end.
int run_one_shot(const platform::text::options::ParsedOptions& options,
                 platform::system::Secret password, bool initParam, bool closeParam) {
    std::vector<std::string> missing = missingParams(options, password, initParam, closeParam);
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

    config::Credentials Creds{
        .Username = options.value("u"),
        .Password = std::move(password),
        .Organization = options.value("o"),
        .Project = options.value("pr"),
        .Repository = options.value("r"),
        .RunId = options.value("runId"),
    };

    // A failed request ends with status 1, so a script can tell that nothing was done.
    auto token = auth::GetAccessToken(Creds);
    if (!token) {
        platform::log::line({"Error getting token:", token.error().message});
        platform::exit_process(platform::kExitFailure);
    }

    if (initParam) {
        auto created = integration::CreateRun(Creds, *token);
        if (!created)
            fail_run(created.error());
        Creds.RunId = std::move(*created);
        platform::print_line({"Run Created: ", platform::text::quote_if_control(Creds.RunId)});
    } else if (closeParam) {
        auto closed = integration::CloseRun(Creds, *token);
        if (!closed)
            fail_run(closed.error());
        Creds.RunId = std::move(*closed);
        platform::print_line({"Closing the run: ", platform::text::quote_if_control(Creds.RunId)});
    } else if (op == "P") {
        platform::print_line({"process only"});
    } else if (op == "U") {
        platform::print_line({"upload only"});
    } else {
        auto uploaded = file::UploadFile(Creds, options.value("file"), *token);
        if (!uploaded) {
            platform::log::line({"Error uploading file:", uploaded.error().message});
            platform::exit_process(platform::kExitFailure);
        }
    }
    // A script reads its result (the new run's id above all) from these lines: a run whose
    // result went nowhere must not pass for a success.
    if (auto lost = platform::stdout_failure()) {
        platform::log::line({"Error writing output:", lost->message});
        platform::exit_process(platform::kExitFailure);
    }
    return platform::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything secret is in memory.
    platform::system::forbid_core_dumps();
    platform::net::http::global_init();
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

    auto parsed = platform::text::options::parse(kOptions, args, first);
    if (!parsed) {
        platform::print_error_text(parsed.error().error_text);
        platform::exit_process(parsed.error().exit_status);
    }
    platform::text::options::ParsedOptions& options = *parsed;
    // The password must not stay readable in /proc/PID/cmdline; the parsed values are copies,
    // and the one for -p moves into a secret at once.
    platform::text::options::wipe_values({argv, static_cast<std::size_t>(argc)}, options, "p");
    std::string& given_password = options.values.find("p")->second;
    platform::system::Secret password(given_password);
    platform::system::wipe(given_password);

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
    return run_one_shot(options, std::move(password), initParam, closeParam);
}
