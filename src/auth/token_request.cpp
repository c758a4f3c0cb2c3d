// The access token request: an OAuth 2.0 password grant against the identity server.
#include "auth/token_request.h"

#include <utility>

#include "config/credentials.h"
#include "config/environment.h"
#include "platform/form.h"
#include "platform/http_client.h"
#include "platform/json.h"

namespace auth {

platform::Result<platform::Secret> GetAccessToken() {
    return GetAccessToken(config::Creds);
}

platform::Result<platform::Secret> GetAccessToken(const config::Credentials& creds) {
    const std::pair<std::string_view, std::string_view> fields[] = {
        {"client_id", "frontend"},           {"grant_type", "password"},
        {"password", creds.Password.view()}, {"scope", "openid"},
        {"username", creds.Username},
    };
    auto request = platform::http::new_request("POST", config::keycloak_token_url(), "");
    if (!request)
        return std::unexpected(request.error());
    // Encoded only once the request exists; the encoded form is wiped as soon as the body holds
    // it, and the body's own memory leaves the process with the request.
    std::string form = platform::form::encode(fields);
    request->body = platform::Buffer::copy_of(form);
    platform::wipe(form);
    platform::http::set_header(*request, "Content-Type", "application/x-www-form-urlencoded");

    auto response = platform::http::send(*request);
    // The form carries the password: do not keep it a moment longer than the exchange.
    request->body = platform::Buffer();
    if (!response)
        return std::unexpected(response.error());

    if (response->status != 200)
        return platform::fail("request error: " + response->body);

    std::string token;
    const platform::json::TextField reply[] = {{"access_token", &token}};
    auto decoded = platform::json::read_record_stream(response->body, reply);
    platform::Secret secret(token);
    platform::wipe(token);
    platform::wipe(response->body);
    // A reply past the size limit fails even when its start holds a token.
    if (auto read = platform::http::read_reply(*response, decoded); !read)
        return std::unexpected(read.error());
    return secret;
}

}  // namespace auth
