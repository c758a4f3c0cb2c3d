// The root certificates, gathered as Go's crypto/x509 gathers them on Linux. libcurl would look
// only in the places it was built for (Debian's bundle, for Debian's libcurl) and, in a folder,
// only at OpenSSL's hashed names; the agent hands it the gathered set instead.
#include "platform/net/root_certificates.h"

#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/system/environment.h"
#include "platform/system/files.h"

namespace platform::net::http {
namespace {

// A bundle holds a few hundred KiB; a file far past that is no bundle, and is not held.
constexpr std::size_t kMaxRootFile = std::size_t{16} << 20;

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kCertificateType = "CERTIFICATE";
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Each byte's value as a base64 digit, or kNotBase64: a system's roots are a megabyte of base64
// or so, read at the first TLS request, so each digit is found by one look-up.
constexpr unsigned char kNotBase64 = 0xFF;
constexpr std::array<unsigned char, 256> kBase64Digits = [] {
    std::array<unsigned char, 256> digits{};
    digits.fill(kNotBase64);
    for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i)
        digits[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<unsigned char>(i);
    return digits;
}();

bool is_begin_line(std::string_view line) {
    return line.size() >= kBegin.size() + kDashes.size() && line.starts_with(kBegin) &&
           line.ends_with(kDashes);
}

std::string_view trim_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
        line.remove_suffix(1);
    return line;
}

// The next line of `text` from `position`, without its line feed; `position` moves past it.
std::string_view next_line(std::string_view text, std::size_t& position) {
    std::size_t end = text.find('\n', position);
    if (end == std::string_view::npos)
        end = text.size();
    std::string_view line = text.substr(position, end - position);
    position = std::min(end + 1, text.size());
    return trim_line_end(line);
}

// Standard base64 as PEM carries it: blanks and line breaks anywhere, "=" only at the end.
std::optional<std::string> decode_base64(std::string_view text) {
    std::string out;
    unsigned value = 0;
    int bits = 0;
    std::size_t padding = 0;
    std::size_t digits = 0;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        unsigned char digit = kBase64Digits[static_cast<unsigned char>(c)];
        if (digit == kNotBase64 || padding != 0)
            return std::nullopt;
        ++digits;
        value = (value << 6) | static_cast<unsigned>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xff));
        }
    }
    if ((digits + padding) % 4 != 0 || padding > 2)
        return std::nullopt;
    return out;
}

void append_base64_lines(std::string& out, std::string_view bytes) {
    std::size_t on_line = 0;
    auto put = [&](char c) {
        out.push_back(c);
        if (++on_line == 64) {
            out.push_back('\n');
            on_line = 0;
        }
    };
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::size_t left = std::min<std::size_t>(3, bytes.size() - i);
        unsigned group = 0;
        for (std::size_t j = 0; j < 3; ++j) {
            unsigned byte = j < left ? static_cast<unsigned char>(bytes[i + j]) : 0;
            group = (group << 8) | byte;
        }
        for (std::size_t j = 0; j < 4; ++j)
            put(j <= left ? kBase64Alphabet[(group >> (18 - 6 * j)) & 63] : '=');
    }
    if (on_line != 0)
        out.push_back('\n');
}

// Whether the bytes are one X.509 certificate and nothing after it, by the parser of the TLS
// library that will read them: one that it refused would fail every connection, not only its own.
bool parses_as_certificate(std::string_view der) {
    if (der.size() > static_cast<std::size_t>(LONG_MAX))
        return false;
    const auto* start = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* end = start;
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        d2i_X509(nullptr, &end, static_cast<long>(der.size())), &X509_free);
    return certificate != nullptr && end == start + der.size();
}

// Adds one certificate, by its DER bytes, unless the set holds it already. The systems' folders
// repeat their bundle's certificates, and parsing is most of the cost: a repeat is not parsed.
bool add_der(RootCertificates& roots, std::string der) {
    auto place = std::lower_bound(roots.known.begin(), roots.known.end(), der);
    if ((place != roots.known.end() && *place == der) || !parses_as_certificate(der))
        return false;
    roots.pem += "-----BEGIN CERTIFICATE-----\n";
    append_base64_lines(roots.pem, der);
    roots.pem += "-----END CERTIFICATE-----\n";
    ++roots.count;
    roots.known.insert(place, std::move(der));
    return true;
}

// The file's bytes, or nothing when it is not a regular file that can be read whole.
std::optional<std::string> read_root_file(const std::string& path) {
    auto file = system::open_regular_file(path);
    if (!file)
        return std::nullopt;
    std::string text;
    if (!system::append_file(file->fd, path, text, kMaxRootFile))
        return std::nullopt;
    return text;
}

// A symbolic link to a bare name: another entry of the same folder, read under its own name.
bool links_within_folder(const std::filesystem::directory_entry& entry) {
    std::error_code error;
    if (!entry.is_symlink(error))
        return false;
    auto target = std::filesystem::read_symlink(entry.path(), error);
    return !error && target.native().find('/') == std::string::npos;
}

}  // namespace

RootSearch root_search(std::string_view cert_file, std::string_view cert_dir) {
    RootSearch search;
    if (cert_file.empty())
        search.bundle_files.assign(kRootBundleFiles.begin(), kRootBundleFiles.end());
    else
        search.bundle_files.emplace_back(cert_file);
    if (cert_dir.empty()) {
        search.folders.assign(kRootFolders.begin(), kRootFolders.end());
        return search;
    }
    // The separator of OpenSSL's own SSL_CERT_DIR; an empty element names no folder.
    std::size_t start = 0;
    while (start <= cert_dir.size()) {
        std::size_t end = std::min(cert_dir.find(':', start), cert_dir.size());
        if (end > start)
            search.folders.emplace_back(cert_dir.substr(start, end - start));
        start = end + 1;
    }
    return search;
}

std::size_t add_certificates(RootCertificates& roots, std::string_view pem_text) {
    std::size_t added = 0;
    std::size_t position = 0;
    // A block broken off by the start of another: that one is read next, so a block after a
    // broken one still counts.
    std::optional<std::string_view> next_begin;
    while (next_begin || position < pem_text.size()) {
        std::string_view line = next_begin ? *next_begin : next_line(pem_text, position);
        next_begin.reset();
        if (!is_begin_line(line))
            continue;
        const std::string_view type =
            line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
        const std::string end_line = "-----END " + std::string(type) + "-----";
        const std::size_t body_start = position;
        std::size_t body_end = position;
        bool has_headers = false;
        bool ended = false;
        while (!ended && position < pem_text.size()) {
            body_end = position;
            std::string_view inner = next_line(pem_text, position);
            if (inner == end_line) {
                ended = true;
            } else if (is_begin_line(inner)) {
                next_begin = inner;
                break;
            } else if (inner.find(':') != std::string_view::npos) {
                has_headers = true;
            }
        }
        if (!ended || type != kCertificateType || has_headers)
            continue;
        auto der = decode_base64(pem_text.substr(body_start, body_end - body_start));
        if (der && add_der(roots, std::move(*der)))
            ++added;
    }
    return added;
}

RootCertificates gather_root_certificates(const RootSearch& search) {
    RootCertificates roots;
    for (const std::string& path : search.bundle_files) {
        if (auto text = read_root_file(path)) {
            add_certificates(roots, *text);
            break;
        }
    }
    for (const std::string& folder : search.folders) {
        std::error_code error;
        std::vector<std::filesystem::directory_entry> entries;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            entries.push_back(*it);
        }
        std::sort(entries.begin(), entries.end());
        for (const auto& entry : entries) {
            if (links_within_folder(entry))
                continue;
            if (auto text = read_root_file(entry.path().string()))
                add_certificates(roots, *text);
        }
    }
    return roots;
}

const RootCertificates& process_root_certificates() {
    // The agent sets the variables before its first request and never after; only tests change
    // them between requests. Each setting met is gathered once and kept, so a reference handed
    // out stays good while a transfer uses it.
    static std::mutex lock;
    static std::map<std::pair<std::string, std::string>, std::unique_ptr<RootCertificates>> sets;
    std::pair<std::string, std::string> key{system::getenv_text("SSL_CERT_FILE"),
                                            system::getenv_text("SSL_CERT_DIR")};
    std::scoped_lock held(lock);
    auto& roots = sets[key];
    if (!roots) {
        roots = std::make_unique<RootCertificates>(
            gather_root_certificates(root_search(key.first, key.second)));
        // The repeats were found; nothing is added to a kept set.
        roots->known = {};
    }
    return *roots;
}

}  // namespace platform::net::http
