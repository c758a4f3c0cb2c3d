// Result upload: one multipart request carrying the orchestrator payload and the file.
#include "file/upload.h"

#include "config/credentials.h"
#include "file/files_url.h"
#include "file/process.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/multipart.h"
#include "platform/output.h"

namespace file {
namespace {

std::string bracketed(std::span<const std::string> ids) {
    std::string text = "[";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i > 0)
            text += ' ';
        text += ids[i];
    }
    text += ']';
    return text;
}

}  // namespace

platform::Result<platform::Buffer> build_body(platform::multipart::Writer& writer,
                                              const config::Credentials& creds,
                                              std::string_view filePath,
                                              std::string_view fileName) {
    std::string payload = orchestrator_payload(fileName, creds.RunId);
    auto file = platform::open_regular_file(filePath);
    if (!file)
        return std::unexpected(file.error());

    const platform::multipart::PartPlan parts[] = {
        {"orchestratorPayload", false, {}, payload.size()},
        {"file", true, fileName, file->size},
    };
    if (auto planned = platform::multipart::plan(writer, parts); !planned) {
        return std::unexpected(
            platform::wrap_error("read " + std::string(filePath) + ": ", planned.error()));
    }
    platform::multipart::open_field(writer, "orchestratorPayload");
    platform::multipart::append(writer, payload);
    platform::multipart::open_file(writer, "file", fileName);
    // A file that cannot be read whole, exactly as it was when opened, is not sent at all: a
    // partial or mixed result file must never reach the service.
    if (auto read = platform::read_exactly(file->fd, filePath, file->size, writer.body); !read)
        return std::unexpected(read.error());
    return platform::multipart::finish(writer);
}

std::string generateOrchestratorPayload(std::string_view filePath) {
    return orchestrator_payload(platform::base_name(filePath), config::Creds.RunId);
}

std::string orchestrator_payload(std::string_view fileName, std::string_view runId) {
    // Written as a compact encoder with sorted keys would write it: the members of each object
    // in ascending byte order of their keys, the two texts by the JSON string rule.
    std::string payload = R"({"filesMap":{)";
    platform::json::append_quoted(payload, fileName);
    payload += R"(:{"fileType":"JUnit"}},"importSource":"AGENT","runId":)";
    platform::json::append_quoted(payload, runId);
    payload += '}';
    return payload;
}

platform::Status UploadFile(std::string_view filePath, const platform::Secret& accessToken) {
    return UploadFile(config::Creds, filePath, platform::base_name(filePath), accessToken);
}

platform::Status UploadFile(const config::Credentials& creds, std::string_view filePath,
                            std::string_view fileName, const platform::Secret& accessToken) {
    std::string uploadURL = files_url(creds, "upload");
    auto boundary = platform::multipart::new_boundary();
    if (!boundary)
        return std::unexpected(boundary.error());
    platform::multipart::Writer writer{std::move(*boundary), {}};

    auto body = build_body(writer, creds, filePath, fileName);
    if (!body)
        return std::unexpected(body.error());

    auto request = platform::http::new_request("POST", uploadURL, std::move(*body));
    if (!request)
        return std::unexpected(request.error());
    platform::http::set_bearer_token(*request, accessToken);
    platform::http::set_header(*request, "Content-Type", platform::multipart::content_type(writer));

    auto response = platform::http::send(*request);
    if (!response)
        return std::unexpected(response.error());
    // The body is no longer needed once the reply is in; release it before processing.
    request->body = platform::Buffer();

    if (response->status != 200)
        return platform::fail("upload error: " + response->body);

    auto fileIDs = platform::json::read_text_array_stream(response->body);
    if (auto read = platform::http::read_reply(*response, fileIDs); !read) {
        return std::unexpected(
            platform::wrap_error("error decoding upload response: ", read.error()));
    }
    if (fileIDs->empty())
        return platform::fail("no UUID returned by upload");
    platform::print_line({"📂 Files sent:", bracketed(*fileIDs)});
    return processFiles(creds, *fileIDs, accessToken);
}

}  // namespace file
