// Real servers from Debian (nginx, tinyproxy) and a throwaway certificate authority, each
// started for one test on 127.0.0.1 and stopped with it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class BackgroundProcess;

/// A certificate authority and a server certificate it signed, valid for 127.0.0.1, localhost
/// and quillmoor.test (a name that is not loopback, for a request that must take a proxy), as
/// PEM files.
struct TestCertificates {
    std::filesystem::path ca;    // the authority's certificate
    std::filesystem::path cert;  // the server's certificate
    std::filesystem::path key;   // the server's private key
};

/// Creates the files in `folder` with the openssl command-line tool. Empty `error` on success.
TestCertificates make_test_certificates(const std::filesystem::path& folder, std::string& error);

/// Makes `folder` an OpenSSL certificate folder holding `ca` under its hash name.
bool make_certificate_folder(const std::filesystem::path& ca, const std::filesystem::path& folder,
                             std::string& error);

/// A server program running in the foreground as a child of the test process.
class ExternalServer {
  public:
    ExternalServer(std::unique_ptr<BackgroundProcess> process, int port, std::filesystem::path log);
    /// Stops the program (SIGTERM, then SIGKILL after a bound) and reaps it.
    ~ExternalServer();
    ExternalServer(const ExternalServer&) = delete;
    ExternalServer& operator=(const ExternalServer&) = delete;

    int port() const { return port_; }
    /// What the program logged so far, for failure messages.
    std::string log() const;

  private:
    std::unique_ptr<BackgroundProcess> process_;
    int port_;
    std::filesystem::path log_;
};

/// nginx on 127.0.0.1 with TLS and HTTP/2, answering 200 "hello over h2\n" on every path that
/// none of `locations` (nginx "location" blocks, written into its server block) claims.
/// Its files live in `folder`. Null with `error` set when it does not come up.
std::unique_ptr<ExternalServer> start_nginx(const std::filesystem::path& folder,
                                            const TestCertificates& certificates,
                                            std::string& error, const std::string& locations = "");

/// tinyproxy on 127.0.0.1 that hands every request to the upstream HTTP proxy at
/// 127.0.0.1:`upstream_port` (a RecordingServer then sees absolute-form targets).
std::unique_ptr<ExternalServer> start_tinyproxy(const std::filesystem::path& folder,
                                                int upstream_port, std::string& error);

}  // namespace testsupport
