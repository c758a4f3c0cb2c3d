// The root certificates that TLS connections trust: found where Go's crypto/x509 finds them on
// Linux, whatever places the linked libcurl was built to look in.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::net::http {

/// The bundle files looked for when SSL_CERT_FILE is unset, in order: Debian, Ubuntu and Gentoo;
/// Fedora and RHEL 6; openSUSE; OpenELEC; CentOS and RHEL 7; Alpine.
inline constexpr std::array<std::string_view, 6> kRootBundleFiles = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

/// The folders read when SSL_CERT_DIR is unset: SLES 10 and 11; Fedora and RHEL.
inline constexpr std::array<std::string_view, 2> kRootFolders = {
    "/etc/ssl/certs",
    "/etc/pki/tls/certs",
};

/// Where roots are looked for.
struct RootSearch {
    /// Candidate bundles: only the first that can be read is used.
    std::vector<std::string> bundle_files;
    /// Folders whose every file is read (their sub-folders are not).
    std::vector<std::string> folders;

    bool operator==(const RootSearch&) const = default;
};

/// The places to look for the values of SSL_CERT_FILE and SSL_CERT_DIR (empty reads as unset):
/// the one bundle SSL_CERT_FILE names in place of kRootBundleFiles, and the folders of the
/// colon-separated SSL_CERT_DIR in place of kRootFolders.
RootSearch root_search(std::string_view cert_file, std::string_view cert_dir);

/// A set of root certificates, each held once.
struct RootCertificates {
    /// Every certificate in PEM form, one after another, in the order found.
    std::string pem;
    std::size_t count = 0;
    /// The DER form of each, sorted, to find repeats.
    std::vector<std::string> known;
};

/// Adds every certificate of PEM text that the set does not hold yet. Only blocks of type
/// "CERTIFICATE" without headers count; a block that is cut off, is not base64, or does not parse
/// as an X.509 certificate is skipped, and the blocks after it still count. Gives how many were
/// added.
std::size_t add_certificates(RootCertificates& roots, std::string_view pem_text);

/// The roots found by `search`: the certificates of the first bundle that can be read, then those
/// of every file in each folder, whatever its name. Files that cannot be read, and symbolic links
/// to another name in the same folder (the hashed names that point at a certificate of that
/// folder), are passed over.
RootCertificates gather_root_certificates(const RootSearch& search);

/// The roots of this process, for SSL_CERT_FILE and SSL_CERT_DIR as they are now. They are
/// gathered at the first request that finds the variables so, and kept for the life of the
/// process: every later request costs two lookups of the environment.
const RootCertificates& process_root_certificates();

}  // namespace platform::net::http
