// Handling of one new entry in the watched folder: token, upload, processing.
#include "file/new_file.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "auth/token_request.h"
#include "file/upload.h"
#include "platform/log.h"
#include "platform/output.h"
#include "platform/system/files.h"
#include "platform/text/text.h"

namespace file {
namespace {

// Whoever may drop a file in the watched folder chooses its name. A name with a line feed could
// print a line of the agent's own ("✅ Upload completed!"), one with ESC could steer the
// terminal: such a name, and a path that holds one, is shown quoted wherever it appears.
std::string shown_in_message(std::string message, std::string_view filePath) {
    if (!platform::text::has_control_character(filePath))
        return message;
    return platform::text::replace_all(std::move(message), filePath,
                                       platform::text::quote(filePath));
}

}  // namespace

void wait_until_written(const ReachFolder& folder, std::string_view filePath,
                        const Settling& settling) {
    using Clock = std::chrono::steady_clock;
    const std::string name = platform::system::base_name(filePath);
    const auto start = Clock::now();
    // A pause of a writer (a network copy that stalls, a test runner between two suites) looks
    // like the end of the file to anyone who only watches it grow; an open for writing does not,
    // so the lease decides wherever it can be taken.
    bool lease_works = true;
    std::optional<platform::system::FileStamp> last;
    auto steady_since = start;
    for (;;) {
        const auto now = Clock::now();
        if (now - start >= settling.give_up_after)
            return;
        // Looked up anew at every probe: a folder made under the same name meanwhile must not
        // have its file of the same name opened, nor end the wait.
        auto dir = folder();
        if (!dir)
            return;
        if (lease_works) {
            platform::system::Writers writers = settling.writers(*dir, name);
            if (writers == platform::system::Writers::none)
                return;
            lease_works = writers == platform::system::Writers::some;
        }
        if (!lease_works) {
            auto stamp = platform::system::file_stamp(*dir, name);
            if (!stamp)
                return;  // gone or unreachable: the lookup that follows decides
            if (stamp != last) {
                last = stamp;
                steady_since = now;
            } else if (now - steady_since >= settling.steady_for) {
                return;
            }
        }
        // Not held over the pause: while it is open, the kernel reports no removal of the folder.
        dir.reset();
        std::this_thread::sleep_for(settling.poll);
    }
}

void HandleNewFile(const config::Credentials& creds, const ReachFolder& folder,
                   std::string_view filePath, const Settling& settling) {
    // Give the writer of the file a moment, then wait for it to finish before the file is read.
    std::this_thread::sleep_for(settling.first_wait);
    wait_until_written(folder, filePath, settling);

    // The name is taken once: the lookups, the line below, the payload and the file part all
    // use it.
    const std::string fileName = platform::system::base_name(filePath);
    if (auto dir = folder();
        !dir || platform::system::path_state(*dir, fileName) != platform::system::PathState::other)
        return;

    platform::print_line({"New File Detected:", platform::text::quote_if_control(fileName)});
    auto token = auth::GetAccessToken(creds);
    if (!token) {
        platform::log::line({"Error getting token:", token.error().message});
        return;
    }
    platform::print_line({"🔑 Access Token Obtained"});

    // The folder is made sure of again: the token request may have taken long.
    auto dir = folder();
    if (!dir)
        return;
    auto file = platform::system::open_regular_file(*dir, fileName, filePath);
    dir.reset();
    if (!file) {
        platform::log::line(
            {"Error uploading file:", shown_in_message(file.error().message, filePath)});
        return;
    }
    if (auto uploaded = UploadFile(creds, std::move(*file), filePath, fileName, *token);
        !uploaded) {
        platform::log::line(
            {"Error uploading file:", shown_in_message(uploaded.error().message, filePath)});
        return;
    }
    platform::print_line({"✅ Upload completed!"});
}

}  // namespace file
