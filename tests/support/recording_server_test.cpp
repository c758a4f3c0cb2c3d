// The recording server on its own, spoken to over a raw socket: framing, keep-alive, shutdown.
#include "support/recording_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/system/fd.h"
#include "support/waiting.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RecordingServer;
using testsupport::ScriptedReply;

// One client connection to the server; reads until `count` replies have fully arrived.
class RawClient {
  public:
    // A failed connect is only recorded here, because a constructor cannot use ASSERT_*; a test
    // that cares has to check connected() itself.
    explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        connected_ =
            ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    // Sends everything in one call and counts a short send as a failure instead of looping, which
    // suits the small requests used here. MSG_NOSIGNAL turns a write to a closed connection into
    // an EPIPE result, where SIGPIPE would kill the whole test program. A failed ASSERT_EQ leaves
    // only this function; the calling test runs on.
    void write(const std::string& bytes) {
        ASSERT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Everything up to the end of the stream; `reset` tells whether a reset ended it.
    std::string read_all(bool* reset = nullptr) {
        std::string out;
        char chunk[4096];
        ssize_t got;
        // Blocks until the server ends the connection: 0 is an orderly end, -1 an error. Against a
        // connection that stays open it would not return, so each script here makes the server
        // close. Bytes that came before an error are still returned.
        while ((got = ::recv(fd_.get(), chunk, sizeof chunk, 0)) > 0)
            out.append(chunk, got);
        // errno means something only after a failed recv, hence the test of `got` first.
        if (reset != nullptr)
            *reset = got < 0 && errno == ECONNRESET;
        return out;
    }

  private:
    platform::system::Fd fd_;
    bool connected_ = false;
};

TEST(RecordingServer, RecordsChunkedAndAbsoluteFormRequestsOnOneConnection) {
    RecordingServer server;
    ScriptedReply first;
    first.status = 201;
    first.body = "made";
    first.headers = {{"X-Id", "7"}};
    server.add_reply(first);
    ScriptedReply second;
    second.body = "closing";
    server.add_reply(second);

    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    // Both requests go out in one write, so the server must find where the first ends. The chunks
    // hold 5 and 6 bytes, giving the 11 bytes of "hello world"; the extension and the trailer must
    // not leak into the body or the next request. "Connection: close" on the second request lets
    // read_all() finish.
    client.write(
        "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: 1\r\n\r\n"
        "PUT http://example.test/abs HTTP/1.1\r\nHost: example.test\r\nContent-Length: 3\r\n"
        "Connection: close\r\n\r\nabc");
    std::string replies = client.read_all();
    EXPECT_EQ(replies,
              "HTTP/1.1 201 Created\r\nX-Id: 7\r\nContent-Length: 4\r\n\r\nmade"
              "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nclosing");

    ASSERT_TRUE(server.wait_for_requests(2, 5s));
    auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].method, "POST");
    EXPECT_EQ(recorded[0].target, "/c");
    EXPECT_EQ(recorded[0].body, "hello world");
    // The head stops at the blank line, so no chunk framing appears in it.
    EXPECT_EQ(recorded[0].raw_head,
              "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(recorded[1].target, "http://example.test/abs");
    EXPECT_EQ(recorded[1].header("content-length"), "3");
    EXPECT_EQ(recorded[1].body, "abc");
    EXPECT_EQ(recorded[0].connection, 0);
    EXPECT_EQ(recorded[1].connection, 0);
    EXPECT_EQ(server.connections_accepted(), 1);
}

TEST(RecordingServer, AnswersUnscriptedRequestsWith599) {
    RecordingServer server;
    RawClient client(server.port());
    // An HTTP/1.0 request without keep-alive ends the connection after its reply, so read_all()
    // returns although the request has no "Connection: close".
    client.write("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(client.read_all(),
              "HTTP/1.1 599 No Reply Scripted\r\nContent-Length: 17\r\nConnection: close\r\n\r\n"
              "no reply scripted");
}

TEST(RecordingServer, EndsAConnectionWithAFinOrAResetInsteadOfAReplyOrAfterOne) {
    ScriptedReply fin;
    fin.drop_without_reply = true;
    ScriptedReply reset;
    reset.reset_without_reply = true;
    ScriptedReply idle_close;
    idle_close.body = "kept?";
    idle_close.close_when_idle = true;
    struct Row {
        const char* name;
        ScriptedReply reply;
        std::string received;
        bool reset;
    } rows[] = {
        {"fin", fin, "", false},
        {"reset", reset, "", true},
        {"closed when idle", idle_close, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nkept?",
         false},
    };
    // A fresh server for each row keeps its queue and its recorded requests apart, so exactly one
    // request is expected every time.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingServer server;
        server.add_reply(row.reply);
        RawClient client(server.port());
        // The server has to take in all 4 body bytes before it closes: on Linux, closing a socket
        // with unread input sends a reset, and the "fin" row would then see one.
        client.write("POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody");
        bool reset_seen = false;
        EXPECT_EQ(client.read_all(&reset_seen), row.received);
        EXPECT_EQ(reset_seen, row.reset);
        // The request was read whole first.
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].body, "body");
    }
}

TEST(RecordingServer, StopsPromptlyWhileRepliesAreDelayedOrConnectionsIdle) {
    // The clock is read again after the inner block, so the time taken by the server's destructor
    // counts too.
    auto started = std::chrono::steady_clock::now();
    {
        RecordingServer server;
        ScriptedReply slow;
        slow.delay = 60s;
        server.add_reply(slow);
        RawClient waiting(server.port());
        RawClient idle(server.port());
        waiting.write("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
        // Makes sure the request was read before the server goes away. It is recorded ahead of the
        // 60 s delay, or this 5 s wait would fail.
        ASSERT_TRUE(server.wait_for_requests(1, 5s));
    }
    // Sleeping out the scripted delay would take 60 s, far over this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// A fixture whose handler uses its members stops the server before they go: stop() must not
// return while a handler still runs.
TEST(RecordingServer, StopReturnsOnlyOnceTheHandlerInFlightIsDone) {
    RecordingServer server;
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    // Atomic because the stopper thread reads it without holding the mutex.
    std::atomic<bool> done{false};
    server.set_handler([&](const testsupport::RecordedRequest&) {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        // Waiting gives up the mutex, which lets the test see `entered` and set `released`. The
        // predicate also covers a release that comes before the wait begins.
        changed.wait(lock, [&] { return released; });
        done = true;
        return ScriptedReply{};
    });
    RawClient client(server.port());
    client.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    {
        std::unique_lock lock(mutex);
        // Without this wait stop() could run before the handler had started, and the test would
        // prove nothing.
        ASSERT_TRUE(changed.wait_for(lock, testsupport::kWait, [&] { return entered; }));
    }
    bool done_when_stopped = false;
    // stop() blocks until the handler returns, and the handler waits for this thread to release
    // it, so calling stop() here directly would deadlock.
    std::thread stopper([&] {
        server.stop();
        // Copied as soon as stop() returns; looking at `done` later could hide a stop() that came
        // back too early. The plain bool is read only after join().
        done_when_stopped = done;
    });
    // stop() has ended the connection, and now waits for the handler to let go.
    EXPECT_EQ(client.read_all(), "");
    {
        // Released only after the client saw its stream end empty, so the connection was closed
        // while the handler was still held.
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    stopper.join();
    EXPECT_TRUE(done_when_stopped);
    // What was recorded stays, and a second stop does nothing.
    server.stop();
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
