#pragma once
// The router of the main port in this process, served by the host thread over
// real sockets on loopback; the gate asks a stand-in checker and the
// neighbouring subsystems are stand-ins that record what reached them. Shared
// by the router's test files.


#include "host/routes/router.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/text.h"
#include "fakes/host_server_harness.h"
#include "fakes/log_capture.h"
#include "fakes/wait_until.h"
#include "host/fake_clock_host.h"
#include "host/host_thread.h"
#include "host/routes/router_checks.h"
#include "host/wire/answers.h"
#include "host/wire/connection.h"
#include "platform/platform.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kOwner = "a1b2c3d4-e5f6-4789-8abc-def012345678";

// ------------------------------------------------------------ sockets

using testing::LoopbackClient;
using testing::quick_host_settings;

struct Reply {
    int status = 0;
    std::string head;
    std::string body;
    [[nodiscard]] Json json() const { return parse_json(body).value_or(Json("<not json>")); }
    [[nodiscard]] std::string header(const std::string& name) const {
        const auto at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos) return "<none>";
        const auto start = at + name.size() + 4;
        return head.substr(start, head.find("\r\n", start) - start);
    }
};

Reply parse_reply(const std::string& raw) {
    Reply reply;
    const auto end = raw.find("\r\n\r\n");
    reply.head = raw.substr(0, end == std::string::npos ? raw.size() : end + 2);
    reply.body = end == std::string::npos ? "" : raw.substr(end + 4);
    if (raw.starts_with("HTTP/1.1 ")) reply.status = std::atoi(raw.c_str() + 9);
    return reply;
}

struct Ask {
    Ask(std::string method_in, std::string path_in, std::optional<std::string> credential_in = std::nullopt,
        std::string headers_in = {}, std::string body_in = {})
        : method(std::move(method_in)),
          path(std::move(path_in)),
          credential(std::move(credential_in)),
          headers(std::move(headers_in)),
          body(std::move(body_in)) {}
    std::string method;
    std::string path;
    std::optional<std::string> credential;
    std::string headers;  // extra header lines, each ending in CR LF
    std::string body;
};

std::string request_text(const Ask& ask, std::uint16_t port) {
    std::string text = ask.method + " " + ask.path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n";
    if (ask.credential) text += "x-telvoro-account: " + *ask.credential + "\r\n";
    if (!ask.body.empty()) text += "Content-Length: " + std::to_string(ask.body.size()) + "\r\n";
    return text + ask.headers + "\r\n" + ask.body;
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Everything on the connected socket `fd` until the host ends the connection;
// none when nothing comes for 10 s.
[[maybe_unused]] std::optional<std::string> read_until_closed(int fd) {
    std::string in;
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return std::nullopt;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return in;
        in.append(buffer, static_cast<std::size_t>(n));
    }
}

// An IPv4 address of this machine outside 127.0.0.0/8, to call from as a LAN peer.
[[maybe_unused]] std::optional<std::string> lan_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* at = list; at && !found; at = at->ifa_next) {
        if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(at->ifa_addr)->sin_addr, text, sizeof text);
        if (!std::string_view(text).starts_with("127.")) found = text;
    }
    ::freeifaddrs(list);
    return found;
}

// ------------------------------------------------------------ stand-ins

GateAnswer answer(bool allowed, std::optional<std::string> user, std::optional<AgenticAccess> agentic,
                  std::string files_right = "off", std::optional<std::string> role = std::nullopt) {
    GateAnswer a;
    a.allowed = allowed;
    a.user_id = std::move(user);
    a.agentic = agentic;
    a.files_right = std::move(files_right);
    a.role = std::move(role);
    if (!allowed) a.reason = "not_a_member";
    return a;
}

class GateStandIn {
public:
    GateStandIn() {
        answers_["tvdt_owner"] = answer(true, kOwner, AgenticAccess::Full);
        answers_["tvdt_member"] = answer(true, "member-1", AgenticAccess::Full, "full", "user");
        answers_["tvdt_reader"] = answer(true, "reader-1", AgenticAccess::ReadOnly, "off", "read");
        answers_["tvdt_reader_b"] = answer(true, "reader-2", AgenticAccess::ReadOnly, "off", "read");
        answers_["tvdt_denied"] = answer(false, std::nullopt, std::nullopt);
        answers_["tvat_ticket"] = answer(true, kOwner, AgenticAccess::Full);
        answers_["tvdt_down"] = fail("device_self 500");
    }
    GateChecker checker() {
        return [this](std::string_view credential) -> Result<GateAnswer> {
            std::lock_guard lock(mutex_);
            ++asked_[std::string(credential)];
            auto found = answers_.find(std::string(credential));
            return found == answers_.end() ? answer(false, std::nullopt, std::nullopt) : found->second;
        };
    }
    int asked(const std::string& credential) {
        std::lock_guard lock(mutex_);
        return asked_[credential];
    }

private:
    std::mutex mutex_;
    std::map<std::string, Result<GateAnswer>> answers_;
    std::map<std::string, int> asked_;
};

// Records each call as one line and answers 200 {"route": its name}.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> calls;
    void note(std::string line) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(line));
    }
    std::string last() {
        std::lock_guard lock(mutex);
        return calls.empty() ? "<none>" : calls.back();
    }
    // Some calls are noted after the answer is out.
    bool wait_for_last(const std::string& expected) {
        const auto end = SteadyClock::now() + 2s;
        while (last() != expected) {
            if (SteadyClock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

std::string who(const std::optional<std::string>& account, CallerAccess access) {
    return fmt::format("{} {}", account.value_or("-"), static_cast<int>(access));
}

RouteNeighbours recording_neighbours(const std::shared_ptr<Recorder>& rec) {
    RouteNeighbours ops;
    ops.route_session_request = [rec](const SessionRouteCall& call, HostContext&) {
        if (call.path == "/agent/boom") throw std::runtime_error("handler failed");
        rec->note(fmt::format("session {} {} {} body={}", call.method, call.path, who(call.account_id, call.access),
                              call.body.dump()));
        return JsonAnswer{200, Json{{"route", "session"}}};
    };
    ops.serve_automation_request = [rec](const AutomationCall& call, HostContext&) -> AutomationAnswer {
        rec->note(fmt::format("automation {} {}", call.path, who(call.account_id, call.access)));
        if (call.path == "/agent/automations/file") return AutomationFile{200, "text/plain", "run output", true};
        return JsonAnswer{200, Json{{"route", "automation"}}};
    };
    ops.handle_desktop_route = [rec](const DesktopRouteCall& call, HostContext&) {
        rec->note(fmt::format("desktop {} {} loopback={} cli={} ai={}", call.method, call.path, call.loopback,
                              call.may_change_cli_setup, call.may_call_ai_tool));
        return JsonAnswer{200, Json{{"route", "desktop"}}};
    };
    ops.handle_identity_call = [rec](const IdentityCall& call, HostContext&) {
        rec->note(fmt::format("identity {} loopback={} credential={}", call.method, call.loopback,
                              call.credential.value_or("-")));
        return IdentityAnswer{403, Json{{"error", "AGENT-ACCOUNT-MISMATCH"}}, true};
    };
    ops.note_other_account_asked = [rec] { rec->note("other account asked"); };
    ops.check_agent_ticket = [rec](const TicketCall& call, HostContext&) -> TicketResult {
        rec->note("ticket " + call.credential);
        if (call.credential == "tvat_answer") return JsonAnswer{418, Json{{"from", "ticket"}}};
        if (call.credential == "tvat_refused") {
            return AdmissionOutcome<CallerRole>(AdmissionRefused{"AGENT-READ-ONLY", "read only", false});
        }
        return AdmissionOutcome<CallerRole>(CallerRole{"ticket-holder", CallerAccess::Drive});
    };
    return ops;
}

// ------------------------------------------------------------ fixture

class Router : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "router-test-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        home_ = dir_ / "home";
        // The install lives inside the served home, as the user layouts put it.
        layout_.identity_dir = home_ / ".telvoro" / "identity";
        layout_.state_dir = home_ / ".telvoro" / "state";
        layout_.properties_file = dir_ / "etc" / "telvoro.properties";
        fs::create_directories(layout_.identity_dir);
        fs::create_directories(layout_.state_dir);
        std::ofstream(layout_.identity_dir / "deviceuuid.txt") << "device\n";
        ::unsetenv("TELVORO_AGENT_WS_REFUSE_BEFORE_UPGRADE");
    }
    void TearDown() override {
        host_.reset();
        ::unsetenv("TELVORO_AGENT_WS_REFUSE_BEFORE_UPGRADE");
        fs::remove_all(dir_);
    }

    RouterSetup unattended_setup() {
        RouterSetup setup;
        setup.unattended = AccountChecker{layout_.state_dir};
        setup.layout = layout_;
        setup.executable = (home_ / "bin" / "telvoro-agent").string();
        setup.neighbours = recording_neighbours(rec_);
        return setup;
    }

    // Starts the host with this router and waits until it listens.
    void start(RouterSetup setup, const char* address = "127.0.0.1",
               const std::function<void(HostContext&)>& adjust = {}) {
        context_ = std::make_shared<HostContext>(
            std::make_shared<DeviceGate>(GateSetup{.owner_id = kOwner, .checker = gate_.checker()}));
        context_->home_dir = home_;
        context_->listener_port = free_port();
        context_->route = new_host_router(std::move(setup));
        if (adjust) adjust(*context_);
        HostSettings settings = quick_host_settings(address, home_);
        if (context_->clock == clock_) settings = testing::with_loop_aside(std::move(settings));
        auto handle = start_host_thread(context_, std::move(settings));
        ASSERT_TRUE(handle) << handle.error().message;
        handle->set_duty(HostDuty::On);
        const auto end = SteadyClock::now() + 5s;
        while (!handle->status().listening && SteadyClock::now() < end) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(handle->status().listening);
        port_ = handle->status().port;
        host_.emplace(std::move(*handle));
    }

    Reply ask(const Ask& a, const char* to = "127.0.0.1", const char* from = nullptr) {
        LoopbackClient client(port_, from, to);
        client.send(request_text(a, context_->listener_port));
        return parse_reply(client.read_to_end().value_or("<still open>"));
    }

    // With the test's clock: true once the earliest wait on it ends `after` from now.
    bool next_wake_in(std::chrono::milliseconds after) { return testing::next_wake_in(*clock_, after); }

    std::string path_query(std::string_view op, const fs::path& path, std::string extra = "") {
        return fmt::format("/files/v1/{}?path={}{}", op, percent_encode(path.string()), extra);
    }

    fs::path dir_;
    fs::path home_;
    InstallLayout layout_;
    GateStandIn gate_;
    std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
    std::shared_ptr<HostContext> context_;
    // The clock a test may give the context in start's `adjust`.
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::optional<HostHandle> host_;
    std::uint16_t port_ = 0;
};

}  // namespace
}  // namespace telvoro
