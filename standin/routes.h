// The HTTP endpoints of the stand-in: the identity server's token endpoint, the service's
// runs, upload and process endpoints, and the status page for people.
#pragma once

#include <atomic>

namespace httplib {
class Server;
}

namespace standin {

class Store;
class TokenStore;
class UserTable;

/// Picks the uploads to refuse on purpose, so that clients can be tried against failing replies.
class FailEvery {
  public:
    /// Every `every`th upload fails; 0 lets all of them through.
    explicit FailEvery(unsigned every) : every_(every) {}

    /// Counts one upload; true when it is one to fail.
    bool next() { return every_ != 0 && ++count_ % every_ == 0; }

  private:
    unsigned every_;
    std::atomic<unsigned> count_ = 0;
};

/// What the endpoints work on. Everything must outlive the server.
struct Services {
    const UserTable& users;
    TokenStore& tokens;
    Store& store;
    FailEvery* failing_uploads = nullptr;  // none fail when null
};

/// Registers every endpoint and the status page at "/" on `server`, with JSON bodies for every
/// error reply and one "METHOD PATH STATUS" log line per request.
void install_routes(httplib::Server& server, Services services);

}  // namespace standin
