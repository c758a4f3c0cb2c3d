// The root certificates: where they are looked for, which PEM blocks count, and what a search
// gathers from bundles and folders.
#include "platform/net/root_certificates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/external_servers.h"
#include "support/process.h"
#include "support/scoped_environment.h"

namespace {

namespace fs = std::filesystem;
using platform::net::http::add_certificates;
using platform::net::http::RootCertificates;
using platform::net::http::RootSearch;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Two certificates in the PEM form the openssl tool writes: the authority's and the server's.
class RootCertificatesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        auto made = testsupport::make_test_certificates(folder_.path(), error);
        ASSERT_TRUE(error.empty()) << error;
        ca_ = read_text(made.ca);
        server_ = read_text(made.cert);
        ASSERT_TRUE(ca_.starts_with("-----BEGIN CERTIFICATE-----\n")) << ca_;
        ASSERT_NE(ca_, server_);
    }

    // The block's base64 lines, between its BEGIN and END lines.
    static std::string body_of(const std::string& pem) {
        std::size_t start = pem.find('\n') + 1;
        return pem.substr(start, pem.find("-----END") - start);
    }

    testsupport::TempDir folder_;
    std::string ca_;
    std::string server_;
};

TEST(RootSearch, GoesPlacesOfGoOrThoseTheEnvironmentNames) {
    const std::vector<std::string> go_files = {"/etc/ssl/certs/ca-certificates.crt",
                                               "/etc/pki/tls/certs/ca-bundle.crt",
                                               "/etc/ssl/ca-bundle.pem",
                                               "/etc/pki/tls/cacert.pem",
                                               "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                                               "/etc/ssl/cert.pem"};
    const std::vector<std::string> go_folders = {"/etc/ssl/certs", "/etc/pki/tls/certs"};
    struct Case {
        const char* cert_file;
        const char* cert_dir;
        RootSearch search;
    };
    const Case cases[] = {
        {"", "", {go_files, go_folders}},
        {"/opt/roots.pem", "", {{"/opt/roots.pem"}, go_folders}},
        {"", "/opt/a", {go_files, {"/opt/a"}}},
        {"", "/opt/a:/opt/b", {go_files, {"/opt/a", "/opt/b"}}},
        {"", ":/opt/a::/opt/b:", {go_files, {"/opt/a", "/opt/b"}}},
        {"relative.pem", "relative", {{"relative.pem"}, {"relative"}}},
        // Only separators: no folder at all, not the default ones.
        {"", ":", {go_files, {}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::net::http::root_search(c.cert_file, c.cert_dir), c.search)
            << "SSL_CERT_FILE=" << c.cert_file << " SSL_CERT_DIR=" << c.cert_dir;
    }
}

TEST_F(RootCertificatesTest, TakesEachParsableCertificateBlockOnce) {
    const std::string ca_body = body_of(ca_);
    auto crlf = [](std::string text) {
        for (std::size_t at = text.find('\n'); at != std::string::npos;
             at = text.find('\n', at + 2))
            text.replace(at, 1, "\r\n");
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
        std::size_t added;
    };
    const Case cases[] = {
        {"one", ca_, 1},
        {"two", ca_ + server_, 2},
        {"repeated", ca_ + server_ + ca_, 2},
        {"text around and between", "# roots\n" + ca_ + "\nsome words\n" + server_ + "end\n", 2},
        {"CRLF line ends", crlf(ca_), 1},
        {"blanks at the line ends",
         "-----BEGIN CERTIFICATE----- \t\n" + ca_body + "-----END CERTIFICATE-----  \n", 1},
        {"no line feed after the end", ca_.substr(0, ca_.size() - 1), 1},
        {"another type",
         "-----BEGIN TRUSTED CERTIFICATE-----\n" + ca_body + "-----END TRUSTED CERTIFICATE-----\n" +
             server_,
         1},
        {"headers",
         "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\n" + ca_body +
             "-----END CERTIFICATE-----\n" + server_,
         1},
        {"cut off, then another", "-----BEGIN CERTIFICATE-----\n" + ca_body + server_, 1},
        {"an end of another type",
         "-----BEGIN CERTIFICATE-----\n" + ca_body + "-----END X509 CRL-----\n" + server_, 1},
        {"not base64",
         "-----BEGIN CERTIFICATE-----\n" + ca_body.substr(0, 10) + "*" + ca_body.substr(11) +
             "-----END CERTIFICATE-----\n" + server_,
         1},
        {"base64 of no certificate",
         "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n" + server_, 1},
        {"a certificate cut short",
         "-----BEGIN CERTIFICATE-----\n" + ca_body.substr(8) + "-----END CERTIFICATE-----\n" +
             server_,
         1},
        {"empty", "", 0},
        {"a lone begin line", "-----BEGIN CERTIFICATE-----", 0},
    };
    for (const Case& c : cases) {
        RootCertificates roots;
        EXPECT_EQ(add_certificates(roots, c.text), c.added) << c.name;
        EXPECT_EQ(roots.count, c.added) << c.name;
        // What is kept reads back as the same certificates.
        RootCertificates again;
        EXPECT_EQ(add_certificates(again, roots.pem), c.added) << c.name << "\n" << roots.pem;
    }
    // Kept in the form the openssl tool writes, one after another.
    RootCertificates both;
    add_certificates(both, "junk\n" + crlf(ca_) + server_);
    EXPECT_EQ(both.pem, ca_ + server_);
    // A second text adds only what is new.
    EXPECT_EQ(add_certificates(both, server_ + ca_), 0u);
    EXPECT_EQ(both.count, 2u);
}

TEST_F(RootCertificatesTest, GathersTheFirstBundleAndEveryFileOfTheFolders) {
    const fs::path base = folder_.path() / "roots";
    const fs::path elsewhere = base / "elsewhere";
    write_text(base / "ca.pem", ca_);
    write_text(base / "server.pem", server_);
    write_text(base / "both.pem", ca_ + server_);
    write_text(base / "words.txt", "no certificate here\n");
    write_text(elsewhere / "server.crt", server_);
    write_text(elsewhere / "ca.crt", ca_);
    fs::create_directories(base / "empty");
    // Certificates folders as Debian makes them: names that link to files in another folder.
    fs::create_directories(base / "linked");
    fs::create_symlink(elsewhere / "server.crt", base / "linked" / "server-root.pem");
    fs::create_directories(base / "nested" / "inner");
    write_text(base / "nested" / "inner" / "server.pem", server_);
    write_text(base / "nested" / "ca.pem", ca_);
    // A FIFO without a writer would block a reader that opened it.
    fs::create_directories(base / "with-fifo");
    ASSERT_EQ(::mkfifo((base / "with-fifo" / "pipe.pem").c_str(), 0600), 0);
    write_text(base / "with-fifo" / "ca.pem", ca_);
    auto path = [&base](const char* name) { return (base / name).string(); };

    struct Case {
        const char* name;
        RootSearch search;
        std::string pem;
    };
    const Case cases[] = {
        {"the first bundle that exists",
         {{path("missing.pem"), path("ca.pem"), path("server.pem")}, {}},
         ca_},
        {"a folder is no bundle", {{path("empty"), path("server.pem")}, {}}, server_},
        {"a bundle without certificates still ends the search",
         {{path("words.txt"), path("ca.pem")}, {}},
         ""},
        {"a bundle and a folder", {{path("server.pem")}, {path("elsewhere")}}, server_ + ca_},
        {"every file of a folder, whatever its name", {{}, {path("elsewhere")}}, ca_ + server_},
        {"a link to another folder", {{}, {path("linked")}}, server_},
        {"not the sub-folders", {{}, {path("nested")}}, ca_},
        {"past a FIFO", {{}, {path("with-fifo")}}, ca_},
        {"several folders, missing ones passed over",
         {{}, {path("missing"), path("linked"), path("nested")}},
         server_ + ca_},
        {"nothing found", {{path("missing.pem")}, {path("missing"), path("empty")}}, ""},
    };
    for (const Case& c : cases) {
        auto roots = platform::net::http::gather_root_certificates(c.search);
        EXPECT_EQ(roots.pem, c.pem) << c.name;
    }
}

TEST_F(RootCertificatesTest, FollowsTheEnvironmentAndKeepsWhatItGathered) {
    const fs::path bundle = folder_.path() / "bundle.pem";
    const fs::path folder = folder_.path() / "unhashed";
    write_text(bundle, ca_);
    write_text(folder / "server root.pem", server_);
    testsupport::ScopedEnvironment environment;
    environment.set("SSL_CERT_FILE", bundle.c_str());
    environment.set("SSL_CERT_DIR", folder.c_str());
    const RootCertificates& first = platform::net::http::process_root_certificates();
    EXPECT_EQ(first.pem, ca_ + server_);

    // Files that change later are not read again for the same setting.
    write_text(bundle, server_);
    EXPECT_EQ(&platform::net::http::process_root_certificates(), &first);
    EXPECT_EQ(first.pem, ca_ + server_);

    environment.set("SSL_CERT_DIR", (folder_.path() / "missing").c_str());
    EXPECT_EQ(platform::net::http::process_root_certificates().pem, server_);
}

}  // namespace
