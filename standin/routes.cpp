// The HTTP endpoints of the stand-in: the identity server's token endpoint, the service's
// runs, upload and process endpoints, and the status page for people.
#include "routes.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "identity.h"
#include "junit.h"
#include "log.h"
#include "page.h"
#include "store.h"

namespace standin {

namespace {

using nlohmann::json;

// Answers HTTP requests by checking them step by step, calling the objects in Services and turning
// the result into a JSON reply or an HTML page. The routes under /orgs pass through with_bearer
// first, while the token endpoint and the pages for people are reachable without a token. Clients
// sign in, create a run, upload files, have them processed by id and close the run. Uploading
// stores only bytes, and the totals come from the later process call, which reads those bytes back
// through the store. The handlers keep no state between requests, so whatever one request leaves
// for the next lives in Services.
constexpr char kTokenPath[] = "/realms/quillmoor/protocol/openid-connect/token";
constexpr char kClientId[] = "frontend";
// Each group matches one path segment, since [^/]+ stops at a slash and needs at least one
// character. Handlers read the groups by position: matches[1] is the segment after orgs,
// matches[2] the one after projects, and matches[3] the run or the repo. Adding or moving a group
// here means changing those indexes too.
constexpr char kRunsPath[] = R"(/orgs/([^/]+)/projects/([^/]+)/runs)";
constexpr char kRunPath[] = R"(/orgs/([^/]+)/projects/([^/]+)/runs/([^/]+))";
constexpr char kUploadPath[] = R"(/orgs/([^/]+)/projects/([^/]+)/repos/([^/]+)/files/upload)";
constexpr char kProcessPath[] = R"(/orgs/([^/]+)/projects/([^/]+)/repos/([^/]+)/files/process)";

// The JSON replies of all handlers end here, so the replacement of invalid bytes covers error
// messages that quote a client's file name as well as the normal bodies.
void send_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    // File names come from clients and need not be valid UTF-8: replace such bytes rather
    // than let the writer throw.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
    send_json(res, status, json{{"error", message}});
}

// The store chooses the HTTP status along with the message, so handlers pass its errors on without
// interpreting them.
void send_store_error(httplib::Response& res, const StoreError& error) {
    send_error(res, error.status, error.message);
}

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char holds for bytes above 127 where char is signed.
std::string lower(std::string_view text) {
    std::string result(text);
    std::ranges::transform(result, result.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// The media type of the request without parameters, in lower case.
std::string media_type(const httplib::Request& req) {
    std::string value = req.get_header_value("Content-Type");
    std::string_view type(value);
    // Without a semicolon, find gives npos and substr keeps the whole value. "Text/XML ;
    // charset=utf-8" is cut to "Text/XML " here, loses its trailing space in the loop and comes
    // back as "text/xml".
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) {
        type.remove_suffix(1);
    }
    return lower(type);
}

// An empty text counts as blank too, because find_first_not_of then also returns npos.
bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The value of one hexadecimal digit of either case, or -1 for any other character: '7' gives 7,
// 'b' and 'B' give 11. The caller relies on the negative result to detect a malformed escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decodes one key or value of an application/x-www-form-urlencoded body into `out`.
std::expected<void, std::string> decode_form_text(std::string_view text, std::string& out) {
    // The output is overwritten, not appended to. After an error it holds whatever was decoded up
    // to the bad escape, so callers must not use it then.
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] != '%') {
            out.push_back(text[i]);
        } else {
            // Both digits must lie inside the text: an escape cut short at the end, such as "%4",
            // gets -1 here and is refused. For "%2F" high is 2 and low is 15, giving 2 * 16 + 15 =
            // 47, the slash.
            int high = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
            int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                return std::unexpected("malformed percent-encoding");
            }
            out.push_back(static_cast<char>(high * 16 + low));
            // Skips the two digits; the loop's own increment then steps past the percent sign.
            i += 2;
        }
    }
    return {};
}

using Form = std::map<std::string, Secret, std::less<>>;

// The fields of a sign-in form. Values are kept as secrets: one of them is a password.
std::expected<Form, std::string> parse_form(std::string_view body) {
    Form form;
    while (!body.empty()) {
        // Splitting comes before decoding, so an encoded "%26" or "%3D" inside a value stays data
        // and does not act as a separator.
        std::size_t end = body.find('&');
        std::string_view pair = body.substr(0, end);
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
        // Empty pairs are skipped, so "a=1&&b=2" and a trailing ampersand are accepted.
        if (pair.empty()) {
            continue;
        }
        // Only the first equals sign separates: "a=b=c" gives the key "a" and the value "b=c".
        // With no equals sign the whole pair is the key and its value is empty.
        std::size_t equals = pair.find('=');
        std::string key;
        Secret value;
        if (auto decoded = decode_form_text(pair.substr(0, equals), key); !decoded) {
            return std::unexpected(decoded.error());
        }
        std::string_view raw_value =
            equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
        // Decodes straight into the Secret's own text, so no plain string with the decoded value
        // is left behind here.
        if (auto decoded = decode_form_text(raw_value, value.text()); !decoded) {
            return std::unexpected(decoded.error());
        }
        // Keys are compared after decoding, so "a=1&%61=2" is a duplicate as well. The message
        // names the key only, as the value may be a password.
        if (form.contains(key)) {
            return std::unexpected("duplicate parameter: " + key);
        }
        form.emplace(std::move(key), std::move(value));
    }
    return form;
}

// A missing field reads the same as an empty one, so callers need no separate check for presence.
// The view points into the form, which must outlive it; std::less<> in Form lets find take a
// string_view without building a string.
std::string_view form_value(const Form& form, std::string_view key) {
    auto found = form.find(key);
    return found == form.end() ? std::string_view() : found->second.view();
}

void handle_token(const Services& services, const httplib::Request& req, httplib::Response& res) {
    // Set before the first check so that it goes out with every reply of this handler, refusals
    // included.
    res.set_header("Cache-Control", "no-store");
    if (media_type(req) != "application/x-www-form-urlencoded") {
        send_json(
            res, 400,
            json{{"error", "invalid_request"},
                 {"error_description", "expected an application/x-www-form-urlencoded body"}});
        return;
    }
    auto form = parse_form(req.body);
    if (!form) {
        send_json(res, 400,
                  json{{"error", "invalid_request"}, {"error_description", form.error()}});
        return;
    }
    // The checks run from the shape of the request to its content: body type, encoding, grant
    // type, client, and last the user's credentials. A token is issued only after all of them
    // pass. An absent field arrives as an empty text and fails these comparisons.
    if (form_value(*form, "grant_type") != "password") {
        send_json(res, 400, json{{"error", "unsupported_grant_type"}});
        return;
    }
    if (form_value(*form, "client_id") != kClientId) {
        send_json(res, 401, json{{"error", "invalid_client"}});
        return;
    }
    if (!services.users.check(form_value(*form, "username"), form_value(*form, "password"))) {
        send_json(
            res, 401,
            json{{"error", "invalid_grant"}, {"error_description", "Invalid user credentials"}});
        return;
    }
    auto token = services.tokens.issue();
    if (!token) {
        send_json(res, 500, json{{"error", "server_error"}});
        return;
    }
    send_json(res, 200,
              json{{"access_token", *token},
                   {"expires_in", services.tokens.lifetime().count()},
                   {"token_type", "Bearer"},
                   {"scope", "openid"}});
}

bool has_valid_bearer(const Services& services, const httplib::Request& req) {
    // The header is kept in a local string because the views below point into it.
    std::string value = req.get_header_value("Authorization");
    std::string_view header(value);
    // The scheme name is case-insensitive (RFC 6750 follows RFC 7235 here).
    if (header.size() < 7 || lower(header.substr(0, 7)) != "bearer ") {
        return false;
    }
    std::string_view token = header.substr(7);
    // Extra spaces before the token are tolerated. If nothing but spaces follows the scheme, the
    // token becomes empty and is refused without asking the token store.
    while (!token.empty() && token.front() == ' ') {
        token.remove_prefix(1);
    }
    return !token.empty() && services.tokens.valid(token);
}

using Handler = std::function<void(const Services&, const httplib::Request&, httplib::Response&)>;

// Every service endpoint sits behind the bearer check.
httplib::Server::Handler with_bearer(Services services, Handler handler) {
    // The closure owns copies of services and handler, so it stays usable after install_routes
    // returns. What services points to, such as failing_uploads, must still exist for as long as
    // the server handles requests.
    return [services, handler = std::move(handler)](const httplib::Request& req,
                                                    httplib::Response& res) {
        if (!has_valid_bearer(services, req)) {
            res.set_header("WWW-Authenticate", "Bearer");
            send_error(res, 401, "invalid or missing bearer token");
            return;
        }
        handler(services, req, res);
    };
}

const char* status_text(RunStatus status) {
    return status == RunStatus::open ? "OPEN" : "CLOSED";
}

// Gives a fresh JSON object with the four counts; handlers that describe a file add its id and
// name to it before sending.
json totals_json(const Totals& totals) {
    return json{{"tests", totals.tests},
                {"failures", totals.failures},
                {"errors", totals.errors},
                {"skipped", totals.skipped}};
}

void handle_create_run(const Services& services, const httplib::Request& req,
                       httplib::Response& res) {
    // The agent sends its JSON without a Content-Type, so the body is judged by its bytes.
    if (!is_blank(req.body) && !json::accept(req.body)) {
        send_error(res, 400, "the body is not JSON");
        return;
    }
    auto id = services.store.create_run(req.matches[1].str(), req.matches[2].str());
    if (!id) {
        send_store_error(res, id.error());
        return;
    }
    send_json(res, 201, json{{"external", true}, {"id", *id}, {"status", "OPEN"}});
}

void handle_close_run(const Services& services, const httplib::Request& req,
                      httplib::Response& res) {
    if (!is_blank(req.body) && !json::accept(req.body)) {
        send_error(res, 400, "the body is not JSON");
        return;
    }
    std::string id = req.matches[3].str();
    // Unlike creation, closing needs the third path group, the run's id, which is also echoed in
    // the reply.
    auto closed = services.store.close_run(req.matches[1].str(), req.matches[2].str(), id);
    if (!closed) {
        send_store_error(res, closed.error());
        return;
    }
    send_json(res, 200, json{{"id", id}, {"status", "CLOSED"}});
}

void handle_get_run(const Services& services, const httplib::Request& req, httplib::Response& res) {
    auto run = services.store.run(req.matches[1].str(), req.matches[2].str(), req.matches[3].str());
    if (!run) {
        send_store_error(res, run.error());
        return;
    }
    // Starts as an explicit array so that a run without files is reported as [] and not as null.
    json files = json::array();
    for (const FileRecord& file : run->files) {
        json entry = totals_json(file.totals);
        entry["id"] = file.id;
        entry["name"] = file.name;
        entry["processed"] = file.processed;
        files.push_back(std::move(entry));
    }
    send_json(res, 200,
              json{{"id", run->id},
                   {"status", status_text(run->status)},
                   {"files", std::move(files)},
                   {"totals", totals_json(run->totals)}});
}

// The file name of a part as the client meant it. The agent escapes a backslash and a double
// quote with a backslash inside the quoted filename, and the multipart parser leaves those
// escapes in place.
std::string unescape_quoted(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash is dropped and the character after it kept as it is, so a\"b becomes a"b and
        // two backslashes become one. A lone backslash at the very end has nothing to escape and
        // is kept.
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
        }
        result.push_back(text[i]);
    }
    return result;
}

void handle_upload(const Services& services, const httplib::Request& req, httplib::Response& res) {
    // Asked before the body is looked at, so malformed uploads also advance the count. Requests
    // without a valid token do not, because with_bearer has already turned them away.
    if (services.failing_uploads != nullptr && services.failing_uploads->next()) {
        send_error(res, 500, "upload refused on purpose (--fail-every)");
        return;
    }
    if (!req.is_multipart_form_data()) {
        send_error(res, 400, "expected a multipart/form-data body");
        return;
    }
    auto payload_part = req.files.find("orchestratorPayload");
    if (payload_part == req.files.end()) {
        send_error(res, 400, "missing part \"orchestratorPayload\"");
        return;
    }
    // One request may carry several parts named "file"; equal_range yields all of them, and an
    // empty range means there was none.
    auto [first_file, end_file] = req.files.equal_range("file");
    if (first_file == end_file) {
        send_error(res, 400, "missing part \"file\"");
        return;
    }
    // With exceptions switched off, parse reports bad input as a discarded value, which must be
    // tested before the payload is used.
    json payload = json::parse(payload_part->second.content, nullptr, false);
    if (payload.is_discarded() || !payload.is_object()) {
        send_error(res, 400, "orchestratorPayload is not a JSON object");
        return;
    }
    auto files_map = payload.find("filesMap");
    if (files_map == payload.end() || !files_map->is_object()) {
        send_error(res, 400, "orchestratorPayload has no \"filesMap\" object");
        return;
    }
    // Stays empty when "runId" is absent or null, so the store sees the same value as for an empty
    // string. Any other type is refused.
    std::string run_id;
    if (auto run = payload.find("runId"); run != payload.end() && !run->is_null()) {
        if (!run->is_string()) {
            send_error(res, 400, "\"runId\" in orchestratorPayload is not a string");
            return;
        }
        run_id = run->get_ref<const std::string&>();
    }
    // All parts are checked and collected before the store is called, so a bad part later in the
    // request is refused without any earlier one being added.
    std::vector<NewFile> files;
    for (auto part = first_file; part != end_file; ++part) {
        std::string name = unescape_quoted(part->second.filename);
        if (name.empty()) {
            send_error(res, 400, "part \"file\" has no file name");
            return;
        }
        // The comparison uses the unescaped name, because the keys of filesMap have already had
        // their own JSON escapes removed by the parser. It must also come before the name is moved
        // from below.
        if (!files_map->contains(name)) {
            send_error(res, 400, "\"filesMap\" does not name the file " + name);
            return;
        }
        files.push_back(NewFile{std::move(name), part->second.content});
    }
    auto ids = services.store.add_files(req.matches[1].str(), req.matches[2].str(),
                                        req.matches[3].str(), run_id, files);
    if (!ids) {
        send_store_error(res, ids.error());
        return;
    }
    send_json(res, 200, json(*ids));
}

void handle_process(const Services& services, const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    // The check of every element is what allows get_ref below, which throws on a value that is not
    // a string. An empty array passes.
    if (body.is_discarded() || !body.is_array() ||
        !std::all_of(body.begin(), body.end(), [](const json& id) { return id.is_string(); })) {
        send_error(res, 400, "the body is not a JSON array of file ids");
        return;
    }
    std::vector<std::string> ids;
    for (const json& id : body) {
        ids.push_back(id.get_ref<const std::string&>());
    }
    auto files =
        services.store.files(req.matches[1].str(), req.matches[2].str(), req.matches[3].str(), ids);
    if (!files) {
        send_store_error(res, files.error());
        return;
    }
    // Every file is counted before any is recorded: one bad file leaves all untouched.
    std::vector<std::pair<std::string, Totals>> counted;
    for (const FileRecord& file : *files) {
        auto totals = count_junit_file(services.store.content_path(file.id));
        // The first file that cannot be counted ends the request with 422. Its reason is recorded,
        // but totals already counted for files before it are dropped, since record_totals has not
        // been called yet.
        if (!totals) {
            // Kept for the status page, which shows why the file has no totals.
            std::string reason = "not JUnit XML: " + totals.error();
            if (auto kept = services.store.record_processing_error(file.id, reason); !kept) {
                send_store_error(res, kept.error());
                return;
            }
            print_line("refused " + file.id + " " + log_field(file.name) + " " + log_text(reason));
            // Named as the client named it, with the id beside it: a request of many files
            // must say which one was refused.
            send_error(res, 422, "file " + file.name + " (" + file.id + ") is " + reason);
            return;
        }
        counted.emplace_back(file.id, *totals);
    }
    // Passes the totals of all files in one call; the log lines and the reply follow only once the
    // store has accepted them.
    if (auto recorded = services.store.record_totals(counted); !recorded) {
        send_store_error(res, recorded.error());
        return;
    }
    json processed = json::array();
    for (std::size_t i = 0; i < files->size(); ++i) {
        const FileRecord& file = (*files)[i];
        // counted runs parallel to files: the loop above adds exactly one entry per file or leaves
        // the handler, so the same index fits both.
        const Totals& totals = counted[i].second;
        print_line("processed " + file.id + " " + log_field(file.name) + " tests=" +
                   std::to_string(totals.tests) + " failures=" + std::to_string(totals.failures) +
                   " errors=" + std::to_string(totals.errors) +
                   " skipped=" + std::to_string(totals.skipped) + " run=" + file.run_id);
        json entry = totals_json(totals);
        entry["id"] = file.id;
        entry["name"] = file.name;
        processed.push_back(std::move(entry));
    }
    send_json(res, 200, json{{"processed", std::move(processed)}});
}

// The pages' headers. They have no script; names on them come from clients, so the browser is
// also told to run and fetch nothing, should one ever slip through unescaped.
void send_page(httplib::Response& res, int status, const std::string& page) {
    res.status = status;
    // base-uri, form-action and frame-ancestors do not fall back to default-src, so each has to be
    // listed. Inline styles are the one thing allowed; a stylesheet, image or script added to a
    // page would be blocked until this policy changes.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; "
                   "form-action 'none'; frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
    res.set_content(page, "text/html; charset=utf-8");
}

// A missing parameter and one that parse_refresh rejects both give nothing, so a bad value shows
// the page without reloading instead of causing an error.
std::optional<unsigned> refresh_of(const httplib::Request& req) {
    return req.has_param("refresh") ? parse_refresh(req.get_param_value("refresh")) : std::nullopt;
}

// The start of a refused file, enough for the first lines its page shows of it.
std::string first_bytes(const std::filesystem::path& path) {
    constexpr std::size_t kStart = 4096;
    std::ifstream file(path, std::ios::binary);
    std::string bytes(kStart, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than the buffer makes read fail, yet gcount still tells how many bytes
    // arrived: a file of 100 bytes leaves 100 of the 4096. A file that cannot be opened gives an
    // empty text.
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, file.gcount())));
    return bytes;
}

// Open to anyone who can reach the server: it shows what clients sent, never a token or a
// password.
void handle_page(const Services& services, const httplib::Request& req, httplib::Response& res) {
    auto snapshot = services.store.snapshot(kPageRuns, kPageFiles);
    if (!snapshot) {
        send_store_error(res, snapshot.error());
        return;
    }
    send_page(res, 200, render_page(*snapshot, refresh_of(req)));
}

void handle_run_page(const Services& services, const httplib::Request& req,
                     httplib::Response& res) {
    const std::string id = req.matches[1].str();
    auto view = services.store.run_view(id);
    // Two layers are unwrapped: the outer one fails when the store reports an error, the inner one
    // is empty when the id is unknown. Only the second gets the HTML not-found page; the first is
    // answered in JSON.
    if (!view) {
        send_store_error(res, view.error());
        return;
    }
    if (!*view) {
        send_page(res, 404, render_run_not_found(id, refresh_of(req)));
        return;
    }
    // The cases are read afresh from the files' bytes, as on each file's page.
    std::vector<CasesOrError> cases;
    for (const FileRecord& file : (*view)->files) {
        // A file that was not processed still gets an empty entry, because render_run_page pairs
        // cases with view.files by position. The limit of 0 is for the table of all cases, which
        // only a file's own page has.
        cases.push_back(file.processed
                            ? cases_of_file(services.store.content_path(file.id), kPageCases, 0)
                            : CasesOrError(FileCases{}));
    }
    send_page(res, 200, render_run_page(**view, cases, refresh_of(req)));
}

void handle_file_page(const Services& services, const httplib::Request& req,
                      httplib::Response& res) {
    const std::string id = req.matches[1].str();
    auto file = services.store.file(id);
    if (!file) {
        send_store_error(res, file.error());
        return;
    }
    if (!*file) {
        send_page(res, 404, render_file_not_found(id, refresh_of(req)));
        return;
    }
    const FileRecord& record = **file;
    // Read afresh on every view: the file's bytes are kept, its cases are not.
    CasesOrError cases = FileCases{};
    std::string start;
    if (record.processed) {
        cases = cases_of_file(services.store.content_path(record.id), kPageCases, kPageAllCases);
    } else if (!record.error.empty()) {
        start = first_bytes(services.store.content_path(record.id));
    }
    send_page(res, 200, render_file_page(record, cases, start, refresh_of(req)));
}

}  // namespace

// Registers all routes and the server-wide handlers. A pattern has to match the whole path, so
// "/runs/x" does not collide with the run routes under /orgs, and GET and PUT share kRunPath
// because the method is part of the lookup.
void install_routes(httplib::Server& server, Services services) {
    server.Post(kTokenPath, [services](const httplib::Request& req, httplib::Response& res) {
        handle_token(services, req, res);
    });
    server.Post(kRunsPath, with_bearer(services, handle_create_run));
    server.Put(kRunPath, with_bearer(services, handle_close_run));
    server.Get(kRunPath, with_bearer(services, handle_get_run));
    server.Post(kUploadPath, with_bearer(services, handle_upload));
    server.Post(kProcessPath, with_bearer(services, handle_process));
    server.Get("/", [services](const httplib::Request& req, httplib::Response& res) {
        handle_page(services, req, res);
    });
    server.Get(R"(/runs/([^/]+))", [services](const httplib::Request& req, httplib::Response& res) {
        handle_run_page(services, req, res);
    });
    server.Get(R"(/files/([^/]+))",
               [services](const httplib::Request& req, httplib::Response& res) {
                   handle_file_page(services, req, res);
               });

    // Replies that no handler wrote (an unknown path, a request the server could not read)
    // get a JSON body like all others.
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            // The library also calls this for error replies that a handler wrote itself. Those
            // already have a body and must be left alone, or their message, or a 404 page's HTML,
            // would be replaced by the general text.
            if (!res.body.empty()) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            send_error(res, res.status, res.status == 404 ? "not found" : "request not accepted");
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
            // The client gets a fixed text; what the exception said is neither sent nor logged
            // here.
            send_error(res, 500, "internal error");
        });
    // Logged just before the reply is written rather than after (as the library's logger
    // would), so a client that has its reply finds the line already there, in request order.
    server.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        print_line(log_field(req.method) + " " + log_field(req.path) + " " +
                   std::to_string(res.status));
    });
}

}  // namespace standin
