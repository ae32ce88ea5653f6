#pragma once
// Running the host thread in the test's own process and talking to it over
// real loopback sockets: quick host settings and a plain TCP client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/host_thread.h"

namespace telvoro::testing {

// Settings that let a test see the host listen within milliseconds: a 20 ms
// tick, a bind retried after 200 ms, the context's tool folders left alone.
inline HostSettings quick_host_settings(std::string listen_address, std::filesystem::path home_dir) {
    HostSettings settings;
    settings.listen_address = std::move(listen_address);
    settings.home_dir = std::move(home_dir);
    settings.keep_tool_dirs = true;
    settings.tick = std::chrono::milliseconds(20);
    settings.bind_retry = std::chrono::milliseconds(200);
    return settings;
}

// A plain TCP client: connects to 127.0.0.1 (or `to`), optionally from another
// local address, and reads whatever comes back until the host closes.
class LoopbackClient {
public:
    explicit LoopbackClient(std::uint16_t port, const char* from = nullptr, const char* to = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        ::inet_pton(AF_INET, to, &target.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    }
    ~LoopbackClient() { ::close(fd_); }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    // All the bytes; false when they could not all be sent.
    bool send(std::string_view bytes) {
        while (connected_ && !bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return connected_;
    }
    void stop_sending() { ::shutdown(fd_, SHUT_WR); }

    // Reads until `done` holds for what arrived or the host closes, and hands
    // that over; none when neither happens within `limit`.
    std::optional<std::string> read_until(const std::function<bool(const std::string&)>& done,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        using Clock = std::chrono::steady_clock;
        const auto end = Clock::now() + limit;
        while (!done(in_)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;  // closed (or reset)
            in_.append(buffer, static_cast<std::size_t>(n));
        }
        return std::exchange(in_, {});
    }

    // Everything until the host closes; none when it stays open past `limit`,
    // which bounds a host that never closes: a sanitized build on a loaded
    // machine takes many seconds over a large answer.
    std::optional<std::string> read_to_end(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return read_until([](const std::string&) { return false; }, limit);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string in_;  // read but not yet handed over
};

}  // namespace telvoro::testing
