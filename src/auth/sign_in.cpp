// The sign-in dialogue. Every answer is read through one buffered reader of standard input, so
// that answers piped in one go are all found; only the password at a terminal bypasses it.
#include "auth/sign_in.h"

#include <string>
#include <string_view>

#include "auth/token_request.h"
#include "config/settings_file.h"
#include "platform/exit.h"
#include "platform/log.h"
#include "platform/output.h"
#include "platform/system/fd.h"
#include "platform/system/line_reader.h"
#include "platform/system/secret.h"
#include "platform/system/terminal.h"

namespace auth {
namespace {

using platform::system::kStandardInput;

// Standard input ran dry (or failed) in the middle of the dialogue: there is no answer to go on
// with. The leading line feed moves the message off the prompt's line.
[[noreturn]] void fail_input(const platform::Error& error) {
    platform::print_text("\nError reading input: " + error.message + "\n");
    platform::exit_process(platform::kExitFailure);
}

// The answer without its line feed; a last line that had none is kept whole.
std::string without_line_feed(std::string line) {
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    return line;
}

std::string read_answer(platform::system::LineReader& reader) {
    auto line = reader.read_line();
    if (!line)
        fail_input(line.error());
    return without_line_feed(std::move(*line));
}

// Prints `prompt` and returns the next line without its line feed; a last line without one is
// taken whole. Nothing else is removed.
std::string readInput(std::string_view prompt, platform::system::LineReader& reader) {
    platform::print_text(prompt);
    return read_answer(reader);
}

// One line: yes when it is exactly "y" or empty (after its line feed is dropped).
bool readYesNo(platform::system::LineReader& reader) {
    std::string answer = read_answer(reader);
    return answer.empty() || answer == "y";
}

// Prints "Enter your password: " and reads the password: without echo at a terminal, else as
// the next line of `reader`. At a terminal echo goes off before the prompt shows, so that
// nothing typed as soon as it appears is echoed.
platform::system::Secret readPassword(platform::system::LineReader& reader) {
    constexpr std::string_view kPrompt = "Enter your password: ";
    if (platform::system::terminal::is_terminal(kStandardInput)) {
        bool prompted = false;
        auto password = platform::system::terminal::read_hidden_line(kStandardInput, [&] {
            platform::print_text(kPrompt);
            prompted = true;
        });
        if (!password) {
            if (!prompted)
                platform::print_text(kPrompt);
            platform::print_text("\nError reading password: " + password.error().message + "\n");
            platform::exit_process(platform::kExitFailure);
        }
        // The user's Enter was not echoed.
        platform::print_text("\n");
        return std::move(*password);
    }
    platform::print_text(kPrompt);
    auto line = reader.read_secret_line();
    if (!line)
        fail_input(line.error());
    if (line->view().ends_with('\n'))
        line->pop_back();
    return std::move(*line);
}

// One of the three targets: the saved value when the user accepts it, else a typed one.
std::string choose_target(std::string_view label, const std::string& saved,
                          platform::system::LineReader& reader) {
    if (!saved.empty()) {
        platform::print_text("Use last " + std::string(label) + " (" + saved + ")? ([Y]/n): ");
        if (readYesNo(reader))
            return saved;
    }
    return readInput(std::string(label) + ": ", reader);
}

}  // namespace

config::Credentials GetUserCredentials() {
    config::Credentials savedCreds = config::LoadConfig();
    platform::system::LineReader reader(kStandardInput);

    config::Credentials creds;
    creds.Username = readInput("Username or email: ", reader);
    creds.Password = readPassword(reader);

    // The token only proves the password; every file later asks for a fresh one.
    if (auto token = GetAccessToken(creds); !token)
        platform::log::fatal({"Error getting token:", token.error().message});

    creds.Organization = choose_target("Organization", savedCreds.Organization, reader);
    creds.Project = choose_target("Project", savedCreds.Project, reader);
    creds.Repository = choose_target("Repository", savedCreds.Repository, reader);

    config::SaveConfig(creds);
    return creds;
}

}  // namespace auth
