#pragma once
// A holder stand-in on a session socket for the attach tests: it answers the
// attach, then prints output lines, either without pause for as long as its
// client takes them (a busy tool, at once or from the test's first ask), or
// one line each time the test asks.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"

namespace telvoro::attach_holder {

// A listening Unix socket at `path`, as a holder makes it.
inline UniqueFd listen_at(const std::filesystem::path& path, int backlog) {
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), backlog) != 0) {
        ADD_FAILURE() << "no holder socket at " << path;
    }
    return listener;
}

class HolderStandIn {
public:
    enum class Prints { WithoutPause, WithoutPauseOnceAsked, WhenAsked };

    HolderStandIn(const std::filesystem::path& path, Prints prints) : prints_(prints) {
        listener_ = listen_at(path, 4);
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~HolderStandIn() {
        thread_.request_stop();
        asked_.notify_all();
    }

    // True once a write found the client's side full: the client stopped reading.
    bool held_back() const { return held_back_.load(); }
    // One more line, for a holder that prints when asked.
    void print_line() {
        {
            std::lock_guard lock(mutex_);
            ++lines_asked_;
        }
        asked_.notify_all();
    }

private:
    void run(const std::stop_token& stop) {
        UniqueFd client;
        while (!client && !stop.stop_requested()) {
            if (readable(listener_.get(), stop)) {
                client.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            }
        }
        // The attach line is read and not looked at.
        char c = 0;
        while (readable(client.get(), stop) && ::read(client.get(), &c, 1) == 1 && c != '\n') {
        }
        std::string out = R"({"cols":80,"rows":24,"seq":0,"type":"attached"})" "\n";
        const std::string data(1000, 'x');
        if (prints_ == Prints::WithoutPauseOnceAsked) {
            if (!send_all(client.get(), out, stop)) return;
            out.clear();
            std::unique_lock lock(mutex_);
            if (!asked_.wait(lock, stop, [&] { return lines_asked_ > 0; })) return;
        }
        for (std::uint64_t seq = 1; !stop.stop_requested();) {
            if (prints_ == Prints::WhenAsked) {
                if (!send_all(client.get(), out, stop)) return;
                out.clear();
                std::unique_lock lock(mutex_);
                if (!asked_.wait(lock, stop, [&] { return lines_asked_ > 0; })) return;
                --lines_asked_;
                out = R"({"data":"a line","seq":)" + std::to_string(seq++) + R"(,"type":"output"})" "\n";
                continue;
            }
            // Many lines a write, so the client finds more waiting whenever it looks.
            while (out.size() < 256 * 1024) {
                out += R"({"data":")" + data + R"(","seq":)" + std::to_string(seq++) + R"(,"type":"output"})" "\n";
            }
            if (!send_all(client.get(), out, stop)) return;
            out.clear();
        }
    }
    // False once the attachment let go.
    bool send_all(int fd, const std::string& out, const std::stop_token& stop) {
        std::size_t sent = 0;
        while (sent < out.size() && !stop.stop_requested()) {
            const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                held_back_ = true;
                pollfd watched{fd, POLLOUT, 0};
                ::poll(&watched, 1, 20);
            } else {
                return false;
            }
        }
        return true;
    }
    static bool readable(int fd, const std::stop_token& stop) {
        pollfd watched{fd, POLLIN, 0};
        while (!stop.stop_requested()) {
            if (::poll(&watched, 1, 20) > 0) return true;
        }
        return false;
    }

    const Prints prints_;
    UniqueFd listener_;
    std::atomic<bool> held_back_{false};
    std::mutex mutex_;
    std::condition_variable_any asked_;
    int lines_asked_ = 0;
    std::jthread thread_;
};

// A holder stand-in that takes any number of clients: each is answered an
// "attached" naming the holder's hid, then kept open without output until it
// lets go. It counts the clients it holds.
class ClientsStandIn {
public:
    explicit ClientsStandIn(const std::filesystem::path& path) {
        listener_ = listen_at(path, 32);
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }

    // Clients answered and not yet gone.
    std::size_t clients() const { return held_.load(); }

private:
    void run(const std::stop_token& stop) {
        std::vector<UniqueFd> clients;
        std::vector<bool> answered;
        while (!stop.stop_requested()) {
            std::vector<pollfd> watched{{listener_.get(), POLLIN, 0}};
            for (const UniqueFd& client : clients) watched.push_back({client.get(), POLLIN, 0});
            if (::poll(watched.data(), watched.size(), 20) <= 0) continue;
            if ((watched[0].revents & POLLIN) != 0) {
                clients.emplace_back(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                answered.push_back(false);
            }
            for (std::size_t n = watched.size() - 1; n > 0; --n) {
                if (watched[n].revents == 0) continue;
                const std::size_t at = n - 1;
                char chunk[512];
                const ssize_t got = ::read(clients[at].get(), chunk, sizeof chunk);
                if (got <= 0) {
                    if (answered[at]) --held_;
                    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(at));
                    answered.erase(answered.begin() + static_cast<std::ptrdiff_t>(at));
                } else if (!answered[at] && std::memchr(chunk, '\n', static_cast<std::size_t>(got)) != nullptr) {
                    const std::string line = R"({"hid":"stand-in","seq":0,"type":"attached"})" "\n";
                    answered[at] = ::send(clients[at].get(), line.data(), line.size(), MSG_NOSIGNAL) > 0;
                    if (answered[at]) ++held_;
                }
            }
        }
    }

    UniqueFd listener_;
    std::atomic<std::size_t> held_{0};
    std::jthread thread_;
};

}  // namespace telvoro::attach_holder
