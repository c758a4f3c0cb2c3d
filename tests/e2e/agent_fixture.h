// Shared set-up for end-to-end tests: a recording server standing in for the identity server
// and the service, and a runner for the agent pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/recording_server.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace testsupport {

/// The service endpoints of the organization, project and repository that the end-to-end
/// tests sign in to (acme, shop, web).
inline constexpr const char* kRunsPath = "/api/orgs/acme/projects/shop/runs";
inline constexpr const char* kUploadPath = "/api/orgs/acme/projects/shop/repos/web/files/upload";
inline constexpr const char* kProcessPath = "/api/orgs/acme/projects/shop/repos/web/files/process";

/// The watch mode's first log line when the working folder has no .env file, without its
/// prefix (to wait for it) and as mask_log_prefixes shows it (to compare with).
inline constexpr const char* kNoEnvText =
    "No .env file found, using system environment variables.\n";
inline constexpr const char* kNoEnv =
    "<ts> No .env file found, using system environment variables.\n";

/// The watch mode's sign-in answers, one a line: user, password, organization, project and
/// repository of the endpoints above.
inline constexpr const char* kAnswers = "alice\nsecret\nacme\nshop\nweb\n";

inline ScriptedReply json_reply(int status, std::string body) {
    ScriptedReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = std::move(body);
    return reply;
}

/// The replies a test sets by path. The server's thread reads them while the test may set
/// others, hence the lock.
class ReplyTable {
  public:
    void set(const std::string& path, ScriptedReply reply) {
        std::lock_guard lock(mutex_);
        replies_.insert_or_assign(path, std::move(reply));
    }
    void erase(const std::string& path) {
        std::lock_guard lock(mutex_);
        replies_.erase(path);
    }
    std::optional<ScriptedReply> find(const std::string& path) const {
        std::lock_guard lock(mutex_);
        auto found = replies_.find(path);
        if (found == replies_.end())
            return std::nullopt;
        return found->second;
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, ScriptedReply> replies_;
};

/// Routes requests by path: first the replies queued for that path (each used once, in order),
/// then the reply the test put in `replies`, then `default_reply`: a token from the token
/// endpoint, 599 elsewhere.
class AgentTest : public ::testing::Test {
  protected:
    static constexpr const char* kToken = "tok-Secret.123";

    void SetUp() override {
        server.set_handler([this](const RecordedRequest& request) {
            std::string path = request.target.substr(0, request.target.find('?'));
            {
                std::lock_guard lock(queue_mutex_);
                auto& queue = queued_[path];
                if (!queue.empty()) {
                    ScriptedReply reply = std::move(queue.front());
                    queue.pop_front();
                    return reply;
                }
            }
            if (auto reply = replies.find(path))
                return std::move(*reply);
            return default_reply(path);
        });
    }

    /// The handler uses this object's members and the most derived `default_reply`, so the
    /// server stops while the whole fixture still stands: a request still in flight when the
    /// test ends is answered before any of them goes. Final, so that no fixture can skip it.
    void TearDown() final { server.stop(); }

    virtual ScriptedReply default_reply(const std::string& path) const {
        if (path == "/token")
            return json_reply(
                200, std::string(R"({"access_token":")") + kToken + R"(","token_type":"Bearer"})");
        return json_reply(599, "no reply for " + path);
    }

    /// Gives the next request to `path` this reply.
    void queue(const std::string& path, ScriptedReply reply) {
        std::lock_guard lock(queue_mutex_);
        queued_[path].push_back(std::move(reply));
    }
    void clear_queue() {
        std::lock_guard lock(queue_mutex_);
        queued_.clear();
    }

    /// The agent's environment: every endpoint at the recording server.
    std::map<std::string, std::string> environment() const {
        return {{"KEYCLOAK_TOKEN_URL", server.url("/token")},
                {"QUILLMOOR_API_URL", server.url("/api")},
                {"API_BASE_URL", server.url("/api")},
                {"TZ", "UTC"}};
    }

    RunResult agent(std::vector<std::string> args) const {
        return agent_with(std::move(args), environment());
    }

    RunResult agent_with(std::vector<std::string> args,
                         std::map<std::string, std::string> env) const {
        RunOptions options;
        options.args = std::move(args);
        options.env = std::move(env);
        options.cwd = workdir.path();
        options.timeout = std::chrono::seconds(30);
        return run_agent(options);
    }

    /// Starts the agent beside the test (the watch mode with no arguments), with `input` as its
    /// standard input, or at a pseudo-terminal when `terminal` is set.
    std::unique_ptr<BackgroundProcess> start_agent(std::string input, bool terminal = false,
                                                   std::vector<std::string> args = {}) const {
        return start_agent_with(std::move(input), environment(), terminal, std::move(args));
    }

    std::unique_ptr<BackgroundProcess> start_agent_with(std::string input,
                                                        std::map<std::string, std::string> env,
                                                        bool terminal = false,
                                                        std::vector<std::string> args = {}) const {
        RunOptions options;
        options.args = std::move(args);
        options.env = std::move(env);
        options.cwd = workdir.path();
        options.stdin_data = std::move(input);
        options.terminal = terminal;
        return std::make_unique<BackgroundProcess>(DRAVEL_AGENT_PATH, options);
    }

    /// The requests the server saw whose path begins with `prefix`.
    std::vector<RecordedRequest> requests_to(const std::string& prefix) const {
        std::vector<RecordedRequest> found;
        for (auto& request : server.requests()) {
            if (request.target.rfind(prefix, 0) == 0)
                found.push_back(request);
        }
        return found;
    }

    /// The file names of the uploads the service received, in order.
    std::vector<std::string> uploaded() const {
        std::vector<std::string> names;
        static const std::regex name("name=\"file\"; filename=\"([^\"]*)\"");
        for (const auto& request : requests_to(kUploadPath)) {
            std::smatch match;
            if (std::regex_search(request.body, match, name))
                names.push_back(match[1].str());
        }
        return names;
    }

    RecordingServer server;
    TempDir workdir;
    ReplyTable replies;

  private:
    std::mutex queue_mutex_;
    std::map<std::string, std::deque<ScriptedReply>> queued_;
};

/// An agent test against a service that accepts everything, with results.xml waiting in the
/// working folder. Unless a test queues or sets other replies, the token endpoint hands out
/// `token`, a run request gets run "r-1", an upload gets file id "f1" and processing succeeds.
class WorkingServiceTest : public AgentTest {
  protected:
    explicit WorkingServiceTest(std::string token = kToken) : token_(std::move(token)) {}

    void SetUp() override {
        AgentTest::SetUp();
        std::ofstream(workdir.path() / "results.xml") << "<testsuite tests=\"1\"/>\n";
    }

    ScriptedReply default_reply(const std::string& path) const override {
        if (path == "/token")
            return json_reply(200, R"({"access_token":")" + token_ + "\"}");
        if (path == kRunsPath || path.starts_with(std::string(kRunsPath) + "/"))
            return json_reply(201, R"({"id":"r-1"})");
        if (path == kUploadPath)
            return json_reply(200, R"(["f1"])");
        if (path == kProcessPath)
            return json_reply(200, "");
        return json_reply(599, "no reply for " + path);
    }

  private:
    std::string token_;
};

}  // namespace testsupport
