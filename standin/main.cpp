// quillmoor-standin: a local stand-in for the identity server and the quillmoor service.
#include <httplib.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "identity.h"
#include "log.h"
#include "routes.h"
#include "store.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the server could not start or stopped on its own
constexpr int kExitUsage = 2;    // the command line, or a file it names, is wrong

constexpr std::chrono::seconds kTokenLifetime{300};

constexpr char kUsage[] =
    R"(Usage: quillmoor-standin [options]

A local stand-in for the identity server's token endpoint and the quillmoor service's
runs, upload and process endpoints. At least one user is required.

Options:
  --host H           address to listen on (default 127.0.0.1)
  --port N           port to listen on; 0 picks a free one (default 8080)
  --users FILE       users, one "name:password" per line; '#' starts a comment line
  --user NAME:PASS   one more user (may be repeated; visible to other local users)
  --data DIR         folder for the runs and files received, kept across restarts;
                     created if missing (default ./standin-data)
  --tls-cert FILE    serve HTTPS with this PEM certificate (needs --tls-key)
  --tls-key FILE     the PEM private key of --tls-cert
  --fail-every N     answer every Nth upload with status 500 instead of storing it
  --help             print this text and exit

Once it listens it prints one line "quillmoor-standin listening on URL" on standard output,
then one line per request. SIGINT or SIGTERM stops it.
)";

struct Options {
    std::string host = "127.0.0.1";
    int port = 8080;
    std::filesystem::path data = "standin-data";
    std::string tls_cert;
    std::string tls_key;
    unsigned fail_every = 0;
    bool help = false;
    standin::UserTable users;
};

enum class OptionId { host, port, users, user, data, tls_cert, tls_key, fail_every, help };

struct OptionDefinition {
    std::string_view name;
    OptionId id;
    bool takes_value;
};

constexpr OptionDefinition kOptions[] = {
    {"--host", OptionId::host, true},       {"--port", OptionId::port, true},
    {"--users", OptionId::users, true},     {"--user", OptionId::user, true},
    {"--data", OptionId::data, true},       {"--tls-cert", OptionId::tls_cert, true},
    {"--tls-key", OptionId::tls_key, true}, {"--fail-every", OptionId::fail_every, true},
    {"--help", OptionId::help, false},
};

std::expected<int, std::string> parse_port(std::string_view text) {
    int port = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
        return std::unexpected("--port needs a number from 0 to 65535, not \"" + std::string(text) +
                               "\"");
    }
    return port;
}

std::expected<unsigned, std::string> parse_fail_every(std::string_view text) {
    unsigned every = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), every);
    if (error != std::errc() || end != text.data() + text.size() || every == 0) {
        return std::unexpected("--fail-every needs a number from 1 on, not \"" + std::string(text) +
                               "\"");
    }
    return every;
}

std::expected<void, std::string> apply(Options& options, OptionId id, char* value) {
    switch (id) {
        case OptionId::host:
            options.host = value;
            return {};
        case OptionId::port: {
            auto port = parse_port(value);
            if (!port) {
                return std::unexpected(port.error());
            }
            options.port = *port;
            return {};
        }
        case OptionId::users:
            return options.users.load_file(value);
        case OptionId::user: {
            auto added = options.users.add(value);
            // Blank the password in the argument list, so /proc/PID/cmdline no longer shows it.
            if (char* colon = strchr(value, ':')) {
                explicit_bzero(colon + 1, strlen(colon + 1));
            }
            if (!added) {
                return std::unexpected("--user: " + added.error());
            }
            return {};
        }
        case OptionId::data:
            options.data = value;
            return {};
        case OptionId::tls_cert:
            options.tls_cert = value;
            return {};
        case OptionId::tls_key:
            options.tls_key = value;
            return {};
        case OptionId::fail_every: {
            auto every = parse_fail_every(value);
            if (!every) {
                return std::unexpected(every.error());
            }
            options.fail_every = *every;
            return {};
        }
        case OptionId::help:
            options.help = true;
            return {};
    }
    return {};
}

// Options are "--name value" or "--name=value"; users are added in the order given, a later
// one replacing an earlier one of the same name.
std::expected<void, std::string> parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::size_t equals = arg.find('=');
        std::string_view name = arg.substr(0, equals);
        const OptionDefinition* option = nullptr;
        for (const OptionDefinition& candidate : kOptions) {
            if (candidate.name == name) {
                option = &candidate;
            }
        }
        if (option == nullptr) {
            return std::unexpected("unknown option \"" + std::string(name) + "\"");
        }
        char* value = nullptr;
        if (equals != std::string_view::npos) {
            if (!option->takes_value) {
                return std::unexpected(std::string(name) + " takes no value");
            }
            value = argv[i] + equals + 1;
        } else if (option->takes_value) {
            if (i + 1 >= argc) {
                return std::unexpected(std::string(name) + " needs a value");
            }
            value = argv[++i];
        }
        if (auto applied = apply(options, option->id, value); !applied) {
            return applied;
        }
    }
    if (options.tls_cert.empty() != options.tls_key.empty()) {
        return std::unexpected("--tls-cert and --tls-key go together");
    }
    return {};
}

int usage_error(const std::string& message) {
    std::fprintf(stderr, "quillmoor-standin: %s\nTry 'quillmoor-standin --help'.\n",
                 message.c_str());
    return kExitUsage;
}

// Why the server could not listen on host and port. The HTTP library only says that it could
// not, so the same steps are taken again on a socket of our own, which keeps the cause.
std::string listen_failure_reason(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int code = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); code != 0) {
        return gai_strerror(code);
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
    std::string reason = "unknown cause";
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
        int fd =
            socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0) {
            reason = std::strerror(errno);
            continue;
        }
        int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        int bound = bind(fd, address->ai_addr, address->ai_addrlen) == 0 ? listen(fd, 1) : -1;
        const int cause = errno;
        close(fd);
        if (bound != 0) {
            reason = std::strerror(cause);
        }
    }
    return reason;
}

int failure(const std::string& message) {
    std::fprintf(stderr, "quillmoor-standin: %s\n", message.c_str());
    return kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (auto parsed = parse_options(argc, argv, options); !parsed) {
        return usage_error(parsed.error());
    }
    if (options.help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (options.users.empty()) {
        return usage_error("no users: give --users FILE or --user NAME:PASSWORD");
    }
    std::error_code error;
    std::filesystem::create_directories(options.data, error);
    if (error) {
        return failure("cannot create data folder " + options.data.string() + ": " +
                       error.message());
    }

    const bool tls = !options.tls_cert.empty();
    std::unique_ptr<httplib::Server> server;
    if (tls) {
        server =
            std::make_unique<httplib::SSLServer>(options.tls_cert.c_str(), options.tls_key.c_str());
        if (!server->is_valid()) {
            return usage_error("cannot load the TLS certificate " + options.tls_cert + " or key " +
                               options.tls_key);
        }
    } else {
        server = std::make_unique<httplib::Server>();
    }
    // The library writes a reply's headers and body in separate sends; with Nagle's algorithm
    // the body then waits for the client's delayed acknowledgement (about 40 ms) on every
    // kept-alive request. The library sets the option on the listening socket only; Linux
    // copies it to every connection accepted from it, which the tests check.
    server->set_tcp_nodelay(true);
    // The library's default adds SO_REUSEPORT, with which a second stand-in of the same user
    // would share a port that is already in use instead of being told so. SO_REUSEADDR alone
    // still lets a restarted stand-in take its port back at once.
    server->set_socket_options([](int fd) {
        int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });

    // The signals are taken by sigwait on this thread; every thread started from here on
    // inherits the blocked mask, so none of them is interrupted by them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A client that goes away mid-reply must not end the process.
    signal(SIGPIPE, SIG_IGN);

    standin::TokenStore tokens(kTokenLifetime);
    auto store = standin::Store::open(options.data);
    if (!store) {
        return failure("cannot open the store: " + store.error());
    }
    standin::FailEvery failing_uploads(options.fail_every);
    standin::install_routes(*server,
                            standin::Services{options.users, tokens, **store, &failing_uploads});

    int port = options.port;
    if (port == 0) {
        port = server->bind_to_any_port(options.host);
    } else if (!server->bind_to_port(options.host, port)) {
        port = -1;
    }
    if (port < 0) {
        return failure("cannot listen on " + options.host + " port " +
                       std::to_string(options.port) + ": " +
                       listen_failure_reason(options.host, options.port));
    }
    std::atomic<bool> stopping = false;
    std::atomic<bool> listener_done = false;
    std::atomic<bool> failed = false;
    std::thread listener([&] {
        bool clean = server->listen_after_bind();
        listener_done = true;
        if (!clean && !stopping) {
            failed = true;
            // Wakes the sigwait below: the server ended without being asked to.
            kill(getpid(), SIGTERM);
        }
    });
    // httplib's stop() does nothing until the listener runs, so a stop signal that came right
    // after the line below would be lost; the line is therefore printed only once it runs.
    while (!server->is_running() && !listener_done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (server->is_running()) {
        std::string host =
            options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
        standin::print_line(std::string("quillmoor-standin listening on ") +
                            (tls ? "https://" : "http://") + host + ":" + std::to_string(port));
    }
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    stopping = true;
    server->stop();
    listener.join();
    if (failed) {
        return failure("the server stopped accepting connections");
    }
    return kExitOk;
}
