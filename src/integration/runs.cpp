// Run creation and closing. A failure is handed back as the lines that say it, which the entry
// prints before it ends the process.
#include "integration/runs.h"

#include <string>

#include "config/credentials.h"
#include "config/environment.h"
#include "platform/net/http_client.h"
#include "platform/output.h"
#include "platform/text/json.h"
#include "platform/text/text.h"

namespace integration {
namespace {

// The service expects these exact bytes; they carry no Content-Type.
constexpr std::string_view kCreateBody = R"({"external" : true})";
constexpr std::string_view kCloseBody = R"({"status": "CLOSED"})";

std::unexpected<RunFailure> fail_with(std::string_view message, std::string_view detail) {
    return std::unexpected(RunFailure{{platform::join_line({message, detail})}});
}

std::string runs_url(std::string_view base, const config::Credentials& creds) {
    return std::string(base) + "/orgs/" + creds.Organization + "/projects/" + creds.Project +
           "/runs";
}

// Sends one run request to `path` below QUILLMOOR_API_URL's runs address and returns the "id"
// of its reply (empty when the reply has none). `failure` is the message that heads a request
// that cannot be built or is refused.
std::expected<std::string, RunFailure> run_request(std::string_view method,
                                                   const config::Credentials& creds,
                                                   const std::string& path, std::string_view body,
                                                   const platform::system::Secret& accessToken,
                                                   std::string_view failure) {
    const std::string base = config::quillmoor_api_url();
    auto request =
        platform::net::http::new_request(std::string(method), runs_url(base, creds) + path, body);
    if (!request)
        return fail_with(failure, request.error().message);
    platform::net::http::set_bearer_token(*request, accessToken);

    auto response = platform::net::http::send(*request);
    if (!response) {
        return fail_with(
            "Error to send request:",
            config::name_empty_variable(response.error(), "QUILLMOOR_API_URL", base).message);
    }
    if (response->body_error)
        return fail_with("Error to read response:", response->body_error->message);

    // A refused request is no run, whatever its body says. The body is the server's text: it is
    // shown quoted where it holds a control character, and named when there is none.
    if (response->status < 200 || response->status > 299) {
        return fail_with(failure, "status " + std::to_string(response->status) + ": " +
                                      (response->body.empty()
                                           ? std::string("empty reply")
                                           : platform::text::quote_if_control(response->body)));
    }

    std::string id;
    const platform::text::json::TextField reply[] = {{"id", &id}};
    auto decoded = platform::text::json::read_record_whole(response->body, reply);
    if (!decoded) {
        return std::unexpected(RunFailure{{
            platform::join_line({"Error to decode JSON:", decoded.error().message}),
            platform::join_line({"Response:", platform::text::quote_if_control(response->body)}),
        }});
    }
    return id;
}

}  // namespace

std::expected<std::string, RunFailure> CreateRun(const config::Credentials& creds,
                                                 const platform::system::Secret& accessToken) {
    auto id = run_request("POST", creds, "", kCreateBody, accessToken, "Error to create the run:");
    if (id && id->empty())
        return fail_with("Error to create the run:", "no run id in the reply");
    return id;
}

std::expected<std::string, RunFailure> CloseRun(const config::Credentials& creds,
                                                const platform::system::Secret& accessToken) {
    return run_request("PUT", creds, "/" + creds.RunId, kCloseBody, accessToken,
                       "Error to close the run:");
}

}  // namespace integration
