// The HTTP endpoints of the stand-in: the identity server's token endpoint, the service's
// runs, upload and process endpoints, and the status page for people.
#pragma once

namespace httplib {
class Server;
}

namespace standin {

class Store;
class TokenStore;
class UserTable;

/// What the endpoints work on. Everything must outlive the server.
struct Services {
    const UserTable& users;
    TokenStore& tokens;
    Store& store;
};

/// Registers every endpoint and the status page at "/" on `server`, with JSON bodies for every
/// error reply and one "METHOD PATH STATUS" log line per request.
void install_routes(httplib::Server& server, Services services);

}  // namespace standin
