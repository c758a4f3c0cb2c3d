// A TCP relay that makes loopback behave like a distant network: every byte is handed on after a
// fixed one-way delay, in both directions, and a new connection carries nothing for one round
// trip, as a TCP handshake over that network would take. Stands in for netem, which this
// machine's kernel lacks.
//
//   bench_relay TARGET_PORT ONE_WAY_DELAY_MS [PORT]     (PORT 0 or none: any free port)
//
// Listens on 127.0.0.1 and prints "port N" once it accepts connections. Each connection is
// relayed to 127.0.0.1:TARGET_PORT over a connection of its own; the end of the stream is
// handed on with the same delay as the bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <thread>

#include "loopback_listener.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Chunk {
    Clock::time_point due;
    std::string bytes;  // empty: the end of the stream
};

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Moves one direction: what `from` sends reaches `to` `delay` later, and never before
// `not_before`. Ends once the end of the stream was handed on, or the other side is gone.
void carry(int from, int to, Clock::duration delay, Clock::time_point not_before) {
    std::deque<Chunk> queue;
    bool reading = true;
    char buffer[65536];
    while (true) {
        Clock::time_point now = Clock::now();
        while (!queue.empty() && queue.front().due <= now) {
            Chunk& chunk = queue.front();
            if (chunk.bytes.empty()) {
                ::shutdown(to, SHUT_WR);
                return;
            }
            if (!send_all(to, chunk.bytes)) {
                // The far side is gone: so is the near one, for the other direction too.
                ::shutdown(from, SHUT_RDWR);
                return;
            }
            queue.pop_front();
        }
        timespec wait{};
        timespec* timeout = nullptr;
        if (!queue.empty()) {
            auto left =
                std::chrono::duration_cast<std::chrono::nanoseconds>(queue.front().due - now);
            wait.tv_sec = static_cast<time_t>(left.count() / 1000000000);
            wait.tv_nsec = static_cast<long>(left.count() % 1000000000);
            timeout = &wait;
        }
        pollfd watched{from, static_cast<short>(reading ? POLLIN : 0), 0};
        int ready = ::ppoll(&watched, reading ? 1 : 0, timeout, nullptr);
        if (ready < 0 && errno != EINTR)
            return;
        if (ready <= 0 || !reading)
            continue;
        ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        Clock::time_point arrived = std::max(Clock::now(), not_before);
        if (n <= 0) {
            reading = false;
            queue.push_back({arrived + delay, {}});
        } else {
            queue.push_back({arrived + delay, std::string(buffer, static_cast<size_t>(n))});
        }
    }
}

int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

void relay(int client, int target_port, Clock::duration delay) {
    // The client's kernel took the connection at once; over the distant network its first
    // bytes could leave only once the handshake's round trip was over.
    Clock::time_point established = Clock::now() + 2 * delay;
    int server = connect_to(target_port);
    if (server < 0) {
        ::close(client);
        return;
    }
    int on = 1;
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread upstream(carry, client, server, delay, established);
    carry(server, client, delay, Clock::time_point{});
    upstream.join();
    ::close(server);
    ::close(client);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_relay TARGET_PORT ONE_WAY_DELAY_MS [PORT]\n");
        return 2;
    }
    int target_port = std::atoi(argv[1]);
    auto delay = std::chrono::milliseconds(std::atoi(argv[2]));
    int port = argc > 3 ? std::atoi(argv[3]) : 0;
    const int on = 1;
    int bound_port = 0;
    int listener = listen_on_loopback(port, "bench_relay", bound_port);
    if (listener < 0)
        return 1;
    std::printf("port %d\n", bound_port);
    std::fflush(stdout);
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            std::perror("bench_relay: accept");
            return 1;
        }
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::thread(relay, fd, target_port, delay).detach();
    }
}
