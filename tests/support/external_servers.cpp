// Starting and stopping nginx, tinyproxy and the openssl tool for tests that need real servers.
#include "support/external_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/system/fd.h"
#include "support/process.h"

namespace testsupport {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Certificates and real servers are prepared by running openssl, nginx and tinyproxy as child
// processes. The certificate functions write configuration files and run openssl to its end
// through run(), stopping at the first step that fails. start_nginx and start_tinyproxy pass
// start_listening a callback that writes a configuration for a given port and returns the command
// line; start_listening picks the port, spawns the program and probes until a connection succeeds.
// The child then belongs to an ExternalServer, whose destruction ends it. A failed tool or server
// is described in `error`, next to a false, empty or null result.
constexpr auto kStartBound = 10s;
constexpr auto kPollInterval = 5ms;

// A file that does not exist yet gives an empty string, so a server that ended before opening its
// log can still be reported.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Truncation matters on a retry: the configuration is rewritten whole for the new port instead of
// growing a second "listen" or "Port" line.
void write_text_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The process runner starts a program by its path: looks the name up in the folders of the
// PATH that the runner gives its children.
fs::path find_program(const std::string& name, std::string& error) {
    // The first match wins, in the same order as the default PATH that spawn() sets, so the
    // parent's own PATH has no influence.
    for (const char* folder : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        fs::path candidate = fs::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    error = name + ": not found";
    return {};
}

// `argv` must not be empty. The program name is split off because spawn() puts argv0 in front of
// args again: {"openssl", "rehash", "/x"} becomes argv0 "openssl" and args {"rehash", "/x"}.
RunOptions options_for(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    RunOptions options;
    options.args.assign(argv.begin() + 1, argv.end());
    options.argv0 = argv[0];
    options.timeout = timeout;
    return options;
}

// Runs a tool to its end; false with `error` holding its output when it fails.
bool run(const std::vector<std::string>& argv, std::string& error) {
    fs::path program = find_program(argv[0], error);
    if (program.empty())
        return false;
    RunResult result = run_process(program, options_for(argv, 30s));
    if (result.timed_out) {
        error = argv[0] + " did not finish";
        return false;
    }
    if (result.exit_status != 0) {
        // The message quotes the subcommand, as in "openssl req failed: ...", so callers must pass
        // at least two elements.
        error = argv[0] + " " + argv[1] + " failed: " + result.out + result.err;
        return false;
    }
    return true;
}

// A port that was free a moment ago; the caller retries if another process takes it first.
int free_port() {
    // Port 0 in the zeroed address asks the kernel to choose, and getsockname reads the choice
    // back. The socket closes on return, which is what lets the server bind the port. A result of
    // 0 means that no port was obtained.
    platform::system::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        return ntohs(address.sin_port);
    }
    return 0;
}

// On loopback a port without a listener refuses at once, so the blocking connect suits a polling
// loop. The connection closes again on return, and the server sees a client that sent nothing.
bool accepts_connections(int port) {
    platform::system::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Starts the program that `make_argv` describes for a fresh port and waits until the port
// answers; retries a few times when the program ends early (most likely a port taken meanwhile).
template <class MakeArgv>
std::unique_ptr<ExternalServer> start_listening(const fs::path& log, MakeArgv make_argv,
                                                std::string& error) {
    // An attempt may last up to kStartBound, so three that hang take about 30 seconds. Leaving the
    // loop body destroys `process`, which stops that child before the next attempt begins.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int port = free_port();
        std::vector<std::string> argv = make_argv(port);
        fs::path program = find_program(argv[0], error);
        // A missing program ends the function without a retry, since another port would not help;
        // find_program has filled in `error`.
        if (program.empty())
            return nullptr;
        auto process = std::make_unique<BackgroundProcess>(program, options_for(argv, kStartBound));
        std::optional<RunResult> ended;
        auto deadline = std::chrono::steady_clock::now() + kStartBound;
        // The port is probed before the first pause, and wait() doubles as the pause and the check
        // for an early exit. Once `ended` is set, the loop stops without using up the rest of the
        // bound.
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            if (accepts_connections(port))
                return std::make_unique<ExternalServer>(std::move(process), port, log);
            ended = process->wait(kPollInterval);
        }
        // A later attempt overwrites the text of an earlier one, so after three failures `error`
        // describes the last.
        error = "server did not come up on port " + std::to_string(port) + ": " + read_file(log) +
                (ended ? ended->out + ended->err : process->out() + process->err());
    }
    return nullptr;
}

}  // namespace

// `folder` must exist, because the streams that write the files do not create directories. Besides
// the three returned files it receives the authority's key, the request and the configuration
// files.
TestCertificates make_test_certificates(const fs::path& folder, std::string& error) {
    error.clear();
    TestCertificates files{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
    // "prompt = no" makes openssl take the name from the file instead of asking on standard input.
    // The subject key identifier set here is what "authorityKeyIdentifier = keyid" in server.ext
    // refers to when the server's certificate is signed.
    write_text_file(folder / "ca.cnf",
                    "[req]\ndistinguished_name = dn\nprompt = no\nx509_extensions = v3_ca\n"
                    "[dn]\nCN = dravel test CA\n"
                    "[v3_ca]\nbasicConstraints = critical,CA:TRUE\n"
                    "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n");
    write_text_file(folder / "server.cnf",
                    "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = localhost\n");
    write_text_file(folder / "server.ext",
                    "subjectAltName = IP:127.0.0.1,DNS:localhost,DNS:quillmoor.test\n"
                    "basicConstraints = CA:FALSE\n"
                    "keyUsage = critical,digitalSignature\nextendedKeyUsage = serverAuth\n"
                    "authorityKeyIdentifier = keyid\n");
    // "-nodes" leaves the keys unencrypted, so neither openssl nor nginx has to ask for a pass
    // phrase.
    const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> ca_args = {"openssl", "req", "-x509", "-config", folder / "ca.cnf"};
    ca_args.insert(ca_args.end(), ec_key.begin(), ec_key.end());
    ca_args.insert(ca_args.end(), {"-keyout", folder / "ca.key", "-out", files.ca, "-days", "2"});
    std::vector<std::string> csr_args = {"openssl", "req", "-new", "-config",
                                         folder / "server.cnf"};
    csr_args.insert(csr_args.end(), ec_key.begin(), ec_key.end());
    csr_args.insert(csr_args.end(), {"-keyout", files.key, "-out", folder / "server.csr"});
    std::vector<std::string> sign_args = {"openssl",
                                          "x509",
                                          "-req",
                                          "-in",
                                          folder / "server.csr",
                                          "-CA",
                                          files.ca,
                                          "-CAkey",
                                          folder / "ca.key",
                                          "-CAcreateserial",
                                          "-out",
                                          files.cert,
                                          "-days",
                                          "2",
                                          "-extfile",
                                          folder / "server.ext"};
    // The order is fixed: signing reads ca.pem and ca.key from the first command and server.csr
    // from the second. The short-circuit keeps the output of the first failing command in `error`.
    if (!run(ca_args, error) || !run(csr_args, error) || !run(sign_args, error)) {
        return {};
    }
    return files;
}

// The two filesystem calls report failure by throwing, while `error` carries the outcome of the
// openssl run. An existing folder is accepted and its ca.pem replaced.
bool make_certificate_folder(const fs::path& ca, const fs::path& folder, std::string& error) {
    error.clear();
    fs::create_directories(folder);
    fs::copy_file(ca, folder / "ca.pem", fs::copy_options::overwrite_existing);
    // OpenSSL looks up an authority in such a folder by a file name derived from the subject's
    // hash; "rehash" creates the links with those names.
    return run({"openssl", "rehash", folder.string()}, error);
}

ExternalServer::ExternalServer(std::unique_ptr<BackgroundProcess> process, int port, fs::path log)
    : process_(std::move(process)), port_(port), log_(std::move(log)) {}

// Defined here because the header only declares BackgroundProcess, and unique_ptr needs the
// complete type to delete it.
ExternalServer::~ExternalServer() = default;

// Can be called while the server runs: out() and err() return copies taken under the child's lock.
std::string ExternalServer::log() const {
    return read_file(log_) + process_->out() + process_->err();
}

std::unique_ptr<ExternalServer> start_nginx(const fs::path& folder,
                                            const TestCertificates& certificates,
                                            std::string& error, const std::string& locations) {
    error.clear();
    const fs::path dir = folder / "nginx";
    fs::create_directories(dir);
    const fs::path log = dir / "error.log";
    const fs::path config = dir / "nginx.conf";
    // Capturing by reference is fine because start_listening calls the lambda before it returns.
    // `locations` precedes the catch-all block; nginx picks the longest matching prefix, so "/"
    // answers what is left. A second "location /" in `locations` would make nginx reject the
    // configuration.
    auto make_argv = [&](int port) {
        const std::string d = dir.string();
        write_text_file(config,
                        "error_log " + log.string() + " info;\n" +  //
                            "pid " + d +
                            "/nginx.pid;\n"
                            "events { worker_connections 64; }\n"
                            "http {\n"
                            "  access_log off;\n"
                            "  client_body_temp_path " +
                            d + "/body;\n" + "  proxy_temp_path " + d + "/proxy;\n" +
                            "  fastcgi_temp_path " + d + "/fastcgi;\n" + "  uwsgi_temp_path " + d +
                            "/uwsgi;\n" + "  scgi_temp_path " + d + "/scgi;\n" +
                            "  default_type text/plain;\n"
                            "  server {\n"
                            "    listen 127.0.0.1:" +
                            std::to_string(port) + " ssl http2;\n" + "    ssl_certificate " +
                            certificates.cert.string() + ";\n" + "    ssl_certificate_key " +
                            certificates.key.string() + ";\n" +
                            // Names the protocol each reply went over, for the client's
                            // tests to read.
                            "    add_header X-Protocol $server_protocol always;\n" + locations +
                            "    location / { return 200 \"hello over h2\\n\"; }\n"
                            "  }\n"
                            "}\n");
        // "-e" covers messages from before the configuration is read. With "daemon off" and
        // "master_process off" the spawned process is itself the server, so its exit can be
        // noticed and signals reach it directly.
        return std::vector<std::string>{"nginx",
                                        "-p",
                                        d + "/",
                                        "-c",
                                        config.string(),
                                        "-e",
                                        log.string(),
                                        "-g",
                                        "daemon off; master_process off;"};
    };
    return start_listening(log, make_argv, error);
}

std::unique_ptr<ExternalServer> start_tinyproxy(const fs::path& folder, int upstream_port,
                                                std::string& error) {
    error.clear();
    const fs::path dir = folder / "tinyproxy";
    fs::create_directories(dir);
    const fs::path log = dir / "tinyproxy.log";
    const fs::path config = dir / "tinyproxy.conf";
    // The Upstream line names no domain, so it applies to requests for any host. start_listening
    // probes tinyproxy's own port and does not show whether the upstream answers.
    auto make_argv = [&](int port) {
        write_text_file(config, "Port " + std::to_string(port) + "\n" +
                                    "Listen 127.0.0.1\n"
                                    "Timeout 30\n"
                                    "MaxClients 20\n"
                                    "LogLevel Info\n"
                                    "LogFile \"" +
                                    log.string() + "\"\n" + "PidFile \"" +
                                    (dir / "tinyproxy.pid").string() + "\"\n" +
                                    "DisableViaHeader Yes\n"
                                    "Upstream http 127.0.0.1:" +
                                    std::to_string(upstream_port) + "\n");
        // "-d" keeps tinyproxy in the foreground; a program that detached would look like an early
        // exit to start_listening.
        return std::vector<std::string>{"tinyproxy", "-d", "-c", config.string()};
    };
    return start_listening(log, make_argv, error);
}

}  // namespace testsupport
