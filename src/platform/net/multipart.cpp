// multipart/form-data body writing, byte for byte in the layout the service receives.
#include "platform/net/multipart.h"

#include <array>

#include "platform/system/random.h"
#include "platform/text/text.h"

namespace platform::net::multipart {
namespace {

// The delimiter and headers that open a part, rendered once for planning and once for writing so
// that the two cannot disagree.
std::string part_head(bool first, std::string_view boundary, std::string_view field_name,
                      const std::string_view* file_name) {
    // The CRLF before a later delimiter belongs to the delimiter, not to the content before it, so
    // callers append content without a trailing line break. The first part has nothing to end and
    // starts at "--".
    std::string head = first ? "--" : "\r\n--";
    head += boundary;
    // Headers of a part go in ascending order of their names.
    head += "\r\nContent-Disposition: form-data; name=\"";
    head += escape_disposition_value(field_name);
    // A null pointer means a form field. An empty file name is still a file part and gets
    // filename="" with its Content-Type.
    if (file_name == nullptr) {
        head += "\"\r\n\r\n";
        return head;
    }
    head += "\"; filename=\"";
    head += escape_disposition_value(*file_name);
    head += "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    return head;
}

// With a 60-digit boundary this is 68 bytes: 2 for CRLF, 2 dashes, 60 digits, 2 dashes and 2 for
// CRLF.
std::string closing(std::string_view boundary) {
    std::string text = "\r\n--";
    text += boundary;
    text += "--\r\n";
    return text;
}

void write_head(Writer& writer, std::string_view field_name, const std::string_view* file_name) {
    writer.body.append(part_head(writer.first_part, writer.boundary, field_name, file_name));
    // Cleared only after the head is rendered, since part_head picks the opening delimiter by it.
    writer.first_part = false;
}

}  // namespace

Result<std::string> new_boundary() {
    std::array<unsigned char, 30> bytes{};
    if (auto filled = system::fill_random(bytes); !filled)
        return std::unexpected(std::move(filled.error()));
    std::string boundary;
    boundary.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes)
        text::append_hex(boundary, byte, 2);
    return boundary;
}

std::string content_type(const Writer& writer) {
    return "multipart/form-data; boundary=" + writer.boundary;
}

// Needs the boundary set beforehand, because its length counts in every delimiter.
Status plan(Writer& writer, std::span<const PartPlan> parts) {
    std::size_t size = closing(writer.boundary).size();
    bool first = writer.first_part;
    for (const PartPlan& part : parts) {
        // Measures the rendered head, so escapes count: the name a"b takes 4 bytes, not 3.
        size += part_head(first, writer.boundary, part.field_name,
                          part.is_file ? &part.file_name : nullptr)
                    .size() +
                part.content_size;
        // Only the local copy changes; the writer's own flag must still be true when the first
        // part is written.
        first = false;
    }
    auto body = system::Buffer::with_capacity(size);
    if (!body)
        return std::unexpected(body.error());
    writer.body = std::move(*body);
    return {};
}

std::string escape_disposition_value(std::string_view text) {
    std::string out;
    // A lower bound: each escaped character adds one or two bytes.
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\r') {
            out += "%0D";
        } else if (c == '\n') {
            out += "%0A";
        } else {
            if (c == '\\' || c == '"')
                out += '\\';
            out += c;
        }
    }
    return out;
}

void open_field(Writer& writer, std::string_view field_name) {
    write_head(writer, field_name, nullptr);
}

void open_file(Writer& writer, std::string_view field_name, std::string_view file_name) {
    write_head(writer, field_name, &file_name);
}

void append(Writer& writer, std::string_view bytes) {
    writer.body.append(bytes);
}

system::Buffer finish(Writer& writer) {
    // Must come before the move, while the writer still holds the body.
    writer.body.append(closing(writer.boundary));
    return std::move(writer.body);
}

}  // namespace platform::net::multipart
