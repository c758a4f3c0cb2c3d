// The processing request: tells the service to process files an upload has just stored.
#include "file/process.h"

#include "config/environment.h"
#include "file/files_url.h"
#include "platform/net/http_client.h"
#include "platform/net/reply_text.h"
#include "platform/output.h"
#include "platform/text/json.h"

namespace file {

platform::Status processFiles(const config::Credentials& creds,
                              std::span<const std::string> fileIDs,
                              const platform::system::Secret& accessToken) {
    const std::string base = config::api_base_url();
    auto request = platform::net::http::new_request(
        "POST", files_url(base, creds, "process"), platform::text::json::write_text_array(fileIDs));
    if (!request)
        return std::unexpected(request.error());
    platform::net::http::set_bearer_token(*request, accessToken);
    platform::net::http::set_header(*request, "Content-Type", "application/json");
    // Success is the status alone; a body is read only to explain a failure. (The client still
    // drains a short body at 200, so that the next file's requests find the connection open.)
    request->unread_body_status = 200;

    auto response = platform::net::http::send(*request);
    if (!response)
        return std::unexpected(config::name_empty_variable(response.error(), "API_BASE_URL", base));
    if (response->status != 200) {
        return platform::fail("error processing files: " +
                              platform::net::http::shown_body(*response));
    }
    platform::print_line({"✅ Process completed!"});
    return {};
}

}  // namespace file
