// Result upload: one multipart request carrying the orchestrator payload and the file.
#include "file/upload.h"

#include "config/credentials.h"
#include "config/environment.h"
#include "file/files_url.h"
#include "file/process.h"
#include "platform/net/http_client.h"
#include "platform/net/multipart.h"
#include "platform/net/reply_text.h"
#include "platform/output.h"
#include "platform/system/files.h"
#include "platform/text/json.h"
#include "platform/text/text.h"

namespace file {
namespace {

std::string bracketed(std::span<const std::string> ids) {
    std::string text = "[";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i > 0)
            text += ' ';
        // An id is the service's text: one that holds a control character is shown quoted, so
        // it cannot forge a line or steer the terminal.
        text += platform::text::quote_if_control(ids[i]);
    }
    text += ']';
    return text;
}

}  // namespace

platform::Result<platform::system::Buffer> build_body(platform::net::multipart::Writer& writer,
                                                      const config::Credentials& creds,
                                                      const platform::system::RegularFile& file,
                                                      std::string_view filePath,
                                                      std::string_view fileName) {
    std::string payload = generateOrchestratorPayload(fileName, creds.RunId);

    const platform::net::multipart::PartPlan parts[] = {
        {"orchestratorPayload", false, {}, payload.size()},
        {"file", true, fileName, file.size},
    };
    if (auto planned = platform::net::multipart::plan(writer, parts); !planned) {
        return std::unexpected(
            platform::wrap_error("read " + std::string(filePath) + ": ", planned.error()));
    }
    platform::net::multipart::open_field(writer, "orchestratorPayload");
    platform::net::multipart::append(writer, payload);
    platform::net::multipart::open_file(writer, "file", fileName);
    // A file that cannot be read whole, exactly as it was when opened, is not sent at all: a
    // partial or mixed result file must never reach the service.
    if (auto read = platform::system::read_exactly(file.fd, filePath, file.size, writer.body);
        !read)
        return std::unexpected(read.error());
    return platform::net::multipart::finish(writer);
}

std::string generateOrchestratorPayload(std::string_view fileName, std::string_view runId) {
    // Written as a compact encoder with sorted keys would write it: the members of each object
    // in ascending byte order of their keys, the two texts by the JSON string rule.
    std::string payload = R"({"filesMap":{)";
    platform::text::json::append_quoted(payload, fileName);
    payload += R"(:{"fileType":"JUnit"}},"importSource":"AGENT","runId":)";
    platform::text::json::append_quoted(payload, runId);
    payload += '}';
    return payload;
}

platform::Status UploadFile(const config::Credentials& creds, std::string_view filePath,
                            const platform::system::Secret& accessToken) {
    auto file = platform::system::open_regular_file(filePath);
    if (!file)
        return std::unexpected(file.error());
    return UploadFile(creds, std::move(*file), filePath, platform::system::base_name(filePath),
                      accessToken);
}

platform::Status UploadFile(const config::Credentials& creds, platform::system::RegularFile file,
                            std::string_view filePath, std::string_view fileName,
                            const platform::system::Secret& accessToken) {
    const std::string base = config::api_base_url();
    std::string uploadURL = files_url(base, creds, "upload");
    auto boundary = platform::net::multipart::new_boundary();
    if (!boundary)
        return std::unexpected(boundary.error());
    platform::net::multipart::Writer writer{std::move(*boundary), {}};

    auto body = build_body(writer, creds, file, filePath, fileName);
    // Closed before the request: the file's content is in the body.
    file.fd.reset();
    if (!body)
        return std::unexpected(body.error());

    auto request = platform::net::http::new_request("POST", uploadURL, std::move(*body));
    if (!request)
        return std::unexpected(request.error());
    platform::net::http::set_bearer_token(*request, accessToken);
    platform::net::http::set_header(*request, "Content-Type",
                                    platform::net::multipart::content_type(writer));

    auto response = platform::net::http::send(*request);
    if (!response)
        return std::unexpected(config::name_empty_variable(response.error(), "API_BASE_URL", base));
    // The body is no longer needed once the reply is in; release it before processing.
    request->body = platform::system::Buffer();

    if (response->status != 200)
        return platform::fail("upload error: " + platform::net::http::shown_body(*response));

    auto fileIDs = platform::text::json::read_text_array_stream(response->body);
    if (auto read = platform::net::http::read_reply(*response, fileIDs); !read) {
        return std::unexpected(
            platform::wrap_error("error decoding upload response: ", read.error()));
    }
    if (fileIDs->empty())
        return platform::fail("no UUID returned by upload");
    platform::print_line({"📂 Files sent:", bracketed(*fileIDs)});
    return processFiles(creds, *fileIDs, accessToken);
}

}  // namespace file
