// Shared set-up for end-to-end tests: a recording server standing in for the identity server
// and the service, and a runner for the agent pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/recording_server.h"

namespace testsupport {

inline ScriptedReply json_reply(int status, std::string body) {
    ScriptedReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = std::move(body);
    return reply;
}

/// Routes requests by path: the token endpoint answers with a token, everything else with the
/// reply the test put in `replies` for that path (599 when none).
class AgentTest : public ::testing::Test {
  protected:
    static constexpr const char* kToken = "tok-Secret.123";

    void SetUp() override {
        server.set_handler([this](const RecordedRequest& request) {
            std::string path = request.target.substr(0, request.target.find('?'));
            auto found = replies.find(path);
            if (found != replies.end())
                return found->second;
            if (path == "/token")
                return json_reply(200, std::string(R"({"access_token":")") + kToken +
                                           R"(","token_type":"Bearer"})");
            return json_reply(599, "no reply for " + path);
        });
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

    RecordingServer server;
    TempDir workdir;
    std::map<std::string, ScriptedReply> replies;
};

}  // namespace testsupport
