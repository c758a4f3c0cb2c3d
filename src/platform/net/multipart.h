// A multipart/form-data writer that builds the whole body in one buffer it owns, sized up front.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/system/buffer.h"

namespace platform::net::multipart {

/// A new boundary: 30 bytes from the kernel's random source (getrandom) as 60 lower-case hex
/// digits.
Result<std::string> new_boundary();

/// Writes parts into `body`, which `plan` sizes and `finish` hands over.
struct Writer {
    std::string boundary;
    system::Buffer body;
    bool first_part = true;
};

/// One part of the form a writer will write: a form field, or a file part when `is_file`.
struct PartPlan {
    std::string_view field_name;
    bool is_file = false;
    std::string_view file_name;
    std::size_t content_size = 0;
};

/// Gives the writer a body with room for exactly these parts, in this order, and the closing
/// delimiter, so that writing them never grows or moves it. The error is the buffer's.
Status plan(Writer& writer, std::span<const PartPlan> parts);

/// The Content-Type header value: "multipart/form-data; boundary=" and the boundary.
std::string content_type(const Writer& writer);

/// Escapes a name for a Content-Disposition value, as browsers do: a carriage return becomes
/// %0D and a line feed %0A, so a name cannot add header lines; backslash and double quote get a
/// backslash. Everything else is kept as it is.
std::string escape_disposition_value(std::string_view text);

/// Starts a form field part; its value follows with `append`.
void open_field(Writer& writer, std::string_view field_name);

/// Starts a file part with Content-Type application/octet-stream; the file's bytes follow, with
/// `append` or written into `writer.body.spare()` and committed.
void open_file(Writer& writer, std::string_view field_name, std::string_view file_name);

/// Appends part content.
void append(Writer& writer, std::string_view bytes);

/// Writes the closing delimiter and hands the body over; the writer is left without one.
system::Buffer finish(Writer& writer);

}  // namespace platform::net::multipart
