/*
 * Gives tests an HTTP server on its own thread and a backend that answers from its fields. In
 * FakeBridge a connection goes from the poll loop to converse, which reads the request, records it
 * and copies the route under the mutex, then calls the route and replies with the lock released.
 * Tests get copies of the recorded requests, so they can read them while the server runs. In
 * ScriptedBackend the plain fields have no lock and should be set before another thread uses the
 * object; the atomic ones may change during a run.
 */
#pragma once
// Stand-ins for the Lumo-out and join tests: a bridge on loopback whose
// answers are chosen per path, and a Lumo-out backend scripted by the test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vip/lumoout_manager.h"

namespace telvoro::testing {

struct SeenRequest {
    std::string method;
    std::string target;  // path and query
    std::string body;
    std::string head;  // the request line and header lines as received
    // Parses with exceptions off: a body that is not JSON gives a discarded value instead of a
    // throw.
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
    // The value of a header, matched by name without regard to case; empty when absent.
    std::string header(std::string_view name) const {
        // Here "at" is the line break in front of the header line being looked at, so the request
        // line is skipped. With "GET / HTTP/1.1\r\nHost: a" it starts at 14, the line is "Host: a"
        // with its colon at 4, and the value "a" begins at 6. The last line has no break after it,
        // so "end" is npos and the loop stops.
        std::size_t at = head.find("\r\n");
        while (at != std::string::npos && at + 2 < head.size()) {
            const std::size_t end = head.find("\r\n", at + 2);
            const std::string line = head.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
            const std::size_t colon = line.find(':');
            // The length test must come first: std::equal reads name.size() characters of the line
            // without checking its end.
            if (colon != std::string::npos && colon == name.size() &&
                std::equal(name.begin(), name.end(), line.begin(),
                           [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
                return line.substr(line.find_first_not_of(' ', colon + 1));
            }
            at = end;
        }
        return {};
    }
};

struct BridgeReply {
    int status = 200;
    std::string body = "{}";
};

// One request per connection; `route` picks the answer from the request.
class FakeBridge {
public:
    using Route = std::function<BridgeReply(const SeenRequest&)>;

    // With no route given, requests are answered with status 200 and the body "{}".
    explicit FakeBridge(Route route = {}) : route_(std::move(route)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port is left at zero, so the system picks a free one; getsockname reads it back for
        // url().
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started in the constructor body, when all members exist. The mutex, route and request
        // list are declared after thread_, so starting it in the initialiser list would let
        // serve() run before they are built.
        thread_ = std::thread([this] { serve(); });
    }
    // The join comes before the close, so the listener is not closed under the serving thread. An
    // idle thread sees the flag within about 50 ms; a request in progress is finished first.
    ~FakeBridge() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    // The serving thread holds "this", so the object must stay where it was built.
    FakeBridge(const FakeBridge&) = delete;
    FakeBridge& operator=(const FakeBridge&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Applies to requests recorded after the change; one that has already copied its route is
    // answered by the old one.
    void set_route(Route route) {
        std::lock_guard lock(mutex_);
        route_ = std::move(route);
    }
    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // The requests to one path (query left off).
    std::vector<SeenRequest> requests_to(const std::string& path) const {
        // Takes no lock here, because requests() locks the mutex and it is not recursive. A target
        // without "?" is compared whole; "/a?b=1" matches the path "/a".
        std::vector<SeenRequest> out;
        for (auto& request : requests()) {
            if (request.target.substr(0, request.target.find('?')) == path) out.push_back(request);
        }
        return out;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd waiting{listener_, POLLIN, 0};
            // The short timeout is what lets the loop look at stop_ again. A timeout and a poll
            // error both go back to the top.
            if (::poll(&waiting, 1, 50) != 1) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Connections are handled one after another, so a route that blocks also holds up the
            // next request.
            converse(fd);
            ::close(fd);
        }
    }

    void converse(int fd) {
        std::string data;
        char piece[4096];
        std::size_t head_end = std::string::npos;
        std::size_t length = 0;
        for (;;) {
            // Complete once the head, its four-byte end mark and the body are in: a head of 80
            // bytes with a 10-byte body needs 94. Without a Content-Length the body counts as
            // empty.
            if (head_end != std::string::npos && data.size() >= head_end + 4 + length) break;
            pollfd waiting{fd, POLLIN, 0};
            // After two seconds without data the connection is dropped, and the request is neither
            // recorded nor answered.
            if (::poll(&waiting, 1, 2000) != 1) return;
            ssize_t n = ::recv(fd, piece, sizeof piece, 0);
            if (n <= 0) return;
            data.append(piece, static_cast<std::size_t>(n));
            if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
                auto at = data.find("Content-Length: ");
                // The header is matched in exactly this spelling, whose 16 characters are skipped
                // to reach the number. The test against head_end keeps the same words in a body
                // from counting.
                if (at != std::string::npos && at < head_end) length = std::stoul(data.substr(at + 16));
            }
        }
        SeenRequest request;
        const auto first_space = data.find(' ');
        request.method = data.substr(0, first_space);
        // The target lies between the first two spaces: in "GET /a?b=1 HTTP/1.1" they are at 3 and
        // 10, which gives six characters from position 4.
        request.target = data.substr(first_space + 1, data.find(' ', first_space + 1) - first_space - 1);
        request.body = data.substr(head_end + 4, length);
        request.head = data.substr(0, head_end);
        Route route;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the reply is sent, so a client that has its answer can rely on the
            // request being listed.
            seen_.push_back(request);
            route = route_;
        }
        // Called without the mutex, so a route may itself use requests() or set_route().
        const BridgeReply reply = route ? route(request) : BridgeReply{};
        const std::string bytes = "HTTP/1.1 " + std::to_string(reply.status) +
                                  " X\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards route_ and seen_. The port needs no lock, as it is set before the thread starts and
    // not changed after.
    mutable std::mutex mutex_;
    Route route_;
    std::vector<SeenRequest> seen_;
};

// A backend whose answers the test sets; it counts what it was asked.
class ScriptedBackend final : public vip::LumoOutBackend {
public:
    // An empty optional means no refusal, here and in connect_refusal.
    std::optional<vip::LumoOutRefusal> available_refusal;
    std::optional<vip::LumoOutRefusal> connect_refusal;
    std::string target_key = "device:target-1";
    std::string display = "Office Mac";
    std::atomic<bool> direct{true};
    std::atomic<bool> up{true};
    bool direct_comes = true;  // what wait_direct answers
    std::optional<vip::LumoOutAddresses> address_record =
        vip::LumoOutAddresses{"100.96.0.2", std::string("100.64.7.9"), {}};
    // Empty at first, so port probes fail until the test lists some.
    std::vector<std::uint16_t> open_ports;

    std::atomic<int> connects{0}, disconnects{0}, probes{0};

    // While held, wait_direct blocks until released.
    void hold_wait() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release_wait() {
        {
            // The lock is released before the notify, so the woken thread can take the mutex at
            // once.
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        released_.notify_all();
    }
    // Lets a test wait until another thread has really entered wait_direct before it acts.
    bool waiting() const { return waiting_; }

    std::optional<vip::LumoOutRefusal> check_available() override { return available_refusal; }
    std::expected<vip::LumoOutTarget, vip::LumoOutRefusal> resolve_target(const LumoOutStart& request) override {
        // Two names are special: "unknown" is refused and "other" gives a second device. Any other
        // request resolves to target_key and display.
        if (request.target == "unknown") return std::unexpected(vip::LumoOutRefusal{"not_found", "No such device.", {}});
        return vip::LumoOutTarget{request.target == "other" ? "device:other" : target_key,
                                  request.target == "other" ? "Other" : display};
    }
    std::optional<vip::LumoOutRefusal> connect(const LumoOutStart&, const vip::LumoOutTarget&,
                                               std::chrono::milliseconds) override {
        // Counted before the answer is chosen, so refused attempts count too.
        ++connects;
        return connect_refusal;
    }
    bool is_direct() override { return direct; }
    bool wait_direct(std::chrono::milliseconds) override {
        std::unique_lock lock(mutex_);
        waiting_ = true;
        // The time limit is ignored, so a test that holds the wait has to release it. The
        // predicate covers spurious wake-ups and a release that came before the wait.
        released_.wait(lock, [this] { return !held_; });
        waiting_ = false;
        return direct_comes;
    }
    std::optional<vip::LumoOutAddresses> addresses() override { return address_record; }
    bool probe_port(const std::string&, std::uint16_t port, std::chrono::milliseconds) override {
        ++probes;
        return std::ranges::find(open_ports, port) != open_ports.end();
    }
    void disconnect() override { ++disconnects; }
    bool is_up() override { return up; }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    std::atomic<bool> waiting_{false};
};

}  // namespace telvoro::testing
