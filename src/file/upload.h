// Uploading one result file with its orchestrator payload.
#pragma once

#include <string>
#include <string_view>

#include "config/credentials.h"
#include "platform/error.h"
#include "platform/net/multipart.h"
#include "platform/system/buffer.h"
#include "platform/system/files.h"
#include "platform/system/secret.h"

namespace file {

/// Uploads one file to API_BASE_URL's upload endpoint for the target and run of `creds` and, on
/// success, has it processed.
platform::Status UploadFile(const config::Credentials& creds, std::string_view filePath,
                            const platform::system::Secret& accessToken);

/// The same with the file already open as `file`; `fileName` is the base name of `filePath`,
/// which names the file in the payload and in the file part and `filePath` the file in errors.
platform::Status UploadFile(const config::Credentials& creds, platform::system::RegularFile file,
                            std::string_view filePath, std::string_view fileName,
                            const platform::system::Secret& accessToken);

/// The orchestrator payload naming `fileName` (a file's base name) as a JUnit file of the run
/// `runId`.
std::string generateOrchestratorPayload(std::string_view fileName, std::string_view runId);

/// The upload's multipart body (the payload part, then the file part with the bytes of `file`),
/// built in one buffer of exactly its size that `writer` plans, fills and hands over: the file's
/// bytes are read once, straight into place, and the buffer never grows. Nothing is built for a
/// file that cannot be read whole, or changes while it is read. `fileName` is the base name of
/// `filePath`, the path of `file` that errors name.
platform::Result<platform::system::Buffer> build_body(platform::net::multipart::Writer& writer,
                                                      const config::Credentials& creds,
                                                      const platform::system::RegularFile& file,
                                                      std::string_view filePath,
                                                      std::string_view fileName);

}  // namespace file
