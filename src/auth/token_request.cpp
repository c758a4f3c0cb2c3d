// The access token request: an OAuth 2.0 password grant against the identity server.
#include "auth/token_request.h"

#include <utility>

#include "config/credentials.h"
#include "config/environment.h"
#include "platform/net/form.h"
#include "platform/net/http_client.h"
#include "platform/net/reply_text.h"
#include "platform/text/json.h"

namespace auth {

platform::Result<platform::system::Secret> GetAccessToken(const config::Credentials& creds) {
    const std::pair<std::string_view, std::string_view> fields[] = {
        {"client_id", "frontend"},           {"grant_type", "password"},
        {"password", creds.Password.view()}, {"scope", "openid"},
        {"username", creds.Username},
    };
    const std::string address = config::keycloak_token_url();
    auto request = platform::net::http::new_request("POST", address, "");
    if (!request)
        return std::unexpected(request.error());
    // Encoded only once the request exists; the encoded form is wiped as soon as the body holds
    // it, and the body's own memory leaves the process with the request.
    std::string form = platform::net::form::encode(fields);
    request->body = platform::system::Buffer::copy_of(form);
    platform::system::wipe(form);
    platform::net::http::set_header(*request, "Content-Type", "application/x-www-form-urlencoded");

    auto response = platform::net::http::send(*request);
    // The form carries the password: do not keep it a moment longer than the exchange.
    request->body = platform::system::Buffer();
    if (!response) {
        return std::unexpected(
            config::name_empty_variable(response.error(), "KEYCLOAK_TOKEN_URL", address));
    }

    if (response->status != 200)
        return platform::fail("request error: " + platform::net::http::shown_body(*response));

    std::string token;
    const platform::text::json::TextField reply[] = {{"access_token", &token}};
    auto decoded = platform::text::json::read_record_stream(response->body, reply);
    platform::system::Secret secret(token);
    platform::system::wipe(token);
    platform::system::wipe(response->body);
    // A reply past the size limit fails even when its start holds a token.
    if (auto read = platform::net::http::read_reply(*response, decoded); !read)
        return std::unexpected(read.error());
    return secret;
}

}  // namespace auth
