// The request and the reply as values: building a request, its headers, and finding a header.
#include "platform/net/http_message.h"

#include <utility>

#include "platform/text/text.h"

namespace platform::net::http {
namespace {

template <typename HeaderType>
const HeaderType* first_of_name(const std::vector<HeaderType>& headers, std::string_view name) {
    for (const HeaderType& header : headers) {
        if (text::equal_fold(header.name, name))
            return &header;
    }
    return nullptr;
}

// Every header goes in through here, so a list never holds one name twice.
void set_header_in(std::vector<RequestHeader>& headers, std::string_view name,
                   system::Secret value) {
    RequestHeader header{canonical_name(name), std::move(value)};
    for (RequestHeader& existing : headers) {
        if (text::equal_fold(existing.name, header.name)) {
            existing = std::move(header);
            return;
        }
    }
    headers.push_back(std::move(header));
}

}  // namespace

const Header* find_header(const std::vector<Header>& headers, std::string_view name) {
    return first_of_name(headers, name);
}

const RequestHeader* find_header(const std::vector<RequestHeader>& headers, std::string_view name) {
    return first_of_name(headers, name);
}

std::optional<std::string> Response::header(std::string_view name) const {
    if (const Header* found = find_header(headers, name))
        return found->value;
    return std::nullopt;
}

Result<Request> new_request(std::string method, std::string_view address, std::string_view body) {
    return new_request(std::move(method), address, system::Buffer::copy_of(body));
}

Result<Request> new_request(std::string method, std::string_view address, system::Buffer body) {
    auto parsed = url::parse(address);
    if (!parsed)
        return std::unexpected(parsed.error());
    return Request{std::move(method), std::move(*parsed), {}, std::move(body)};
}

void set_header(Request& request, std::string_view name, std::string_view value) {
    set_header_in(request.headers, name, system::Secret(value));
}

void set_bearer_token(Request& request, const system::Secret& token) {
    system::Secret value("Bearer ");
    value.append(token.view());
    set_header_in(request.headers, "Authorization", std::move(value));
}

}  // namespace platform::net::http
