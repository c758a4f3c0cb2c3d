// A multipart/form-data writer that builds the whole body in one caller-owned buffer.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::multipart {

/// A new boundary: 30 bytes from the kernel's random source (getrandom) as 60 lower-case hex
/// digits.
Result<std::string> new_boundary();

/// Writes parts into `body`, which the caller owns and may reserve up front.
struct Writer {
    std::string* body;
    std::string boundary;
    bool first_part = true;
};

/// The Content-Type header value: "multipart/form-data; boundary=" and the boundary.
std::string content_type(const Writer& writer);

/// Escapes a name for a Content-Disposition value: backslash and double quote get a backslash.
std::string escape_quotes(std::string_view text);

/// Starts a form field part; the caller appends its value to *writer.body.
void open_field(Writer& writer, std::string_view field_name);

/// Starts a file part with Content-Type application/octet-stream; the caller appends the file's
/// bytes to *writer.body.
void open_file(Writer& writer, std::string_view field_name, std::string_view file_name);

/// Writes the closing delimiter.
void close(Writer& writer);

}  // namespace platform::multipart
