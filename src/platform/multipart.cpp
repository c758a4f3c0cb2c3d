// multipart/form-data body writing, byte for byte in the layout the service receives.
#include "platform/multipart.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace platform::multipart {
namespace {

std::string errno_text(int error) {
    std::array<char, 256> buffer{};
    // The GNU strerror_r returns the text, which need not live in the buffer.
    return ::strerror_r(error, buffer.data(), buffer.size());
}

void begin_part(Writer& writer) {
    std::string& body = *writer.body;
    body += writer.first_part ? "--" : "\r\n--";
    body += writer.boundary;
    body += "\r\n";
    writer.first_part = false;
}

}  // namespace

Result<std::string> new_boundary() {
    std::array<unsigned char, 30> bytes{};
    size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom(2) may return fewer bytes than asked when a signal interrupts it.
        ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail("getrandom: " + errno_text(errno));
        }
        filled += static_cast<size_t>(got);
    }
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::string boundary;
    boundary.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        boundary += kHexDigits[byte >> 4];
        boundary += kHexDigits[byte & 0xF];
    }
    return boundary;
}

std::string content_type(const Writer& writer) {
    return "multipart/form-data; boundary=" + writer.boundary;
}

std::string escape_quotes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

void open_field(Writer& writer, std::string_view field_name) {
    begin_part(writer);
    std::string& body = *writer.body;
    body += "Content-Disposition: form-data; name=\"";
    body += escape_quotes(field_name);
    body += "\"\r\n\r\n";
}

void open_file(Writer& writer, std::string_view field_name, std::string_view file_name) {
    begin_part(writer);
    std::string& body = *writer.body;
    // Headers of a part go in ascending order of their names.
    body += "Content-Disposition: form-data; name=\"";
    body += escape_quotes(field_name);
    body += "\"; filename=\"";
    body += escape_quotes(file_name);
    body += "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

void close(Writer& writer) {
    *writer.body += "\r\n--";
    *writer.body += writer.boundary;
    *writer.body += "--\r\n";
}

}  // namespace platform::multipart
