// The router of the main port in this process, served by the host thread over
// real sockets on loopback; the gate asks a stand-in checker and the
// neighbouring subsystems are stand-ins that record what reached them.

#include "host/router.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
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

#include "base/crypto.h"
#include "base/text.h"
#include "host/answers.h"
#include "host/connection.h"
#include "host/host_thread.h"
#include "fakes/host_server_harness.h"
#include "fakes/log_capture.h"
#include "host/router_checks.h"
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

// A raw answer taken apart by parse_reply. The status stays 0 when the bytes do not begin with an
// HTTP/1.1 status line, so a connection closed unanswered fails a status check instead of passing
// for an answer.
struct Reply {
    int status = 0;
    std::string head;
    std::string body;
    // A body that does not parse turns into a JSON string, so a comparison with an expected object
    // fails instead of stopping on an empty optional.
    [[nodiscard]] Json json() const { return parse_json(body).value_or(Json("<not json>")); }
    [[nodiscard]] std::string header(const std::string& name) const {
        const auto at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos) return "<none>";
        // Skips CR LF, the name, the colon and the space: for Content-Length that is 14 + 4 = 18
        // characters past the match.
        const auto start = at + name.size() + 4;
        return head.substr(start, head.find("\r\n", start) - start);
    }
};

// Splits at the first blank line. Without one the whole text counts as head and the body is empty.
Reply parse_reply(const std::string& raw) {
    Reply reply;
    const auto end = raw.find("\r\n\r\n");
    // Adding 2 keeps the CR LF that ends the last header, which header() needs to find where that
    // value stops. The body starts 4 characters on, past the blank line.
    reply.head = raw.substr(0, end == std::string::npos ? raw.size() : end + 2);
    reply.body = end == std::string::npos ? "" : raw.substr(end + 4);
    // The prefix is 9 characters long, and atoi stops at the space after the digits.
    if (raw.starts_with("HTTP/1.1 ")) reply.status = std::atoi(raw.c_str() + 9);
    return reply;
}

// One request in the form the tests write it, as a braced list with the later parts left out. An
// absent credential sends no account header at all, which is a different case from sending one the
// gate refuses.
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

// Builds the whole request with a Host header that names this host, so a test gets past the host
// check unless it writes its own head.
std::string request_text(const Ask& ask, std::uint16_t port) {
    std::string text = ask.method + " " + ask.path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n";
    if (ask.credential) text += "x-telvoro-account: " + *ask.credential + "\r\n";
    // An empty body sends no length line, which leaves a test free to declare one of its own in
    // headers without sending the bytes.
    if (!ask.body.empty()) text += "Content-Length: " + std::to_string(ask.body.size()) + "\r\n";
    // The extra headers are pasted in as they are. One that lacked its CR LF would run into the
    // blank line and leave the head unfinished.
    return text + ask.headers + "\r\n" + ask.body;
}

// A masked client frame.
std::string client_frame(std::uint8_t opcode, std::string_view payload, bool fin = true) {
    // The top bit marks the last fragment and the low four bits carry the opcode. A message in two
    // parts is sent as its opcode with fin false, then opcode 0 with fin true.
    std::string out(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
    // The second byte holds the mask bit 0x80 and a seven-bit length. Up to 125 the length itself
    // fits; 127 announces that eight length bytes follow.
    if (payload.size() < 126) {
        out += static_cast<char>(0x80 | payload.size());
    } else {
        out += static_cast<char>(0x80 | 127);
        // Most significant byte first: 65537 goes out as 00 00 00 00 00 01 00 01.
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((payload.size() >> shift) & 0xFF);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    out.append(mask, 4);
    // Masking is an XOR with the four key bytes in turn, so the receiver undoes it with the same
    // step. For "p", 0x70 ^ 0x11 gives 0x61.
    for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
    return out;
}

// The server's frames as (opcode, payload); the server never masks.
std::vector<std::pair<int, std::string>> server_frames(std::string_view bytes) {
    std::vector<std::pair<int, std::string>> frames;
    while (bytes.size() >= 2) {
        // The mask bit is dropped here; no mask key is looked for, so this cannot read what
        // client_frame writes.
        std::size_t length = static_cast<std::uint8_t>(bytes[1]) & 0x7F;
        std::size_t header = 2;
        // A length of 126 means two more length bytes and a header of 4; 127 means eight and a
        // header of 10. A payload of 65536 bytes no longer fits two bytes, so it arrives with the
        // longer header.
        if (length >= 126) {
            header = length == 126 ? 4 : 10;
            if (bytes.size() < header) break;
            length = 0;
            for (std::size_t i = 2; i < header; ++i) length = (length << 8) | static_cast<std::uint8_t>(bytes[i]);
        }
        // A frame cut short at the end is left out, so the frame counts in the tests cover
        // complete frames.
        if (bytes.size() < header + length) break;
        // Only the opcode is kept from the first byte. The fin bit is lost, so a continuation
        // would show up as a frame of opcode 0.
        frames.emplace_back(static_cast<std::uint8_t>(bytes[0]) & 0x0F, std::string(bytes.substr(header, length)));
        bytes.remove_prefix(header + length);
    }
    return frames;
}

// The port field is left at zero, so bind makes the kernel choose an unused port and getsockname
// tells which one. The socket is closed before returning so that the host can bind the number
// itself.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // An in and out value: getsockname reads the room available from it and writes back the size
    // used.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The kernel stores the port in network byte order.
    return ntohs(address.sin_port);
}

// An IPv4 address of this machine outside 127.0.0.0/8, to call from as a LAN peer.
std::optional<std::string> lan_address() {
    // Takes the first fitting address in the interface list. Nothing is returned when the list
    // cannot be read or holds only loopback, and the caller then skips its test.
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* at = list; at && !found; at = at->ifa_next) {
        // An interface without an address has a null pointer here, so this test has to come before
        // the family is read.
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
    // The reason is set on refusals alone. The router's refusal messages repeat it in brackets, as
    // in "(not_a_member)".
    if (!allowed) a.reason = "not_a_member";
    return a;
}

// Answers for the account check from a fixed table and counts how often each credential was asked
// about. The mutex is there because the router asks from the host's side while the test reads the
// counts.
class GateStandIn {
public:
    // The accounts differ in user, access, files right and role. The owner's files right is "off"
    // and yet the file tests serve that account fully, because its id is the device's owner. The
    // reader is let in to files by its "read" role and gets download only.
    GateStandIn() {
        answers_["tvdt_owner"] = answer(true, kOwner, AgenticAccess::Full);
        answers_["tvdt_member"] = answer(true, "member-1", AgenticAccess::Full, "full", "user");
        answers_["tvdt_reader"] = answer(true, "reader-1", AgenticAccess::ReadOnly, "off", "read");
        answers_["tvdt_denied"] = answer(false, std::nullopt, std::nullopt);
        answers_["tvat_ticket"] = answer(true, kOwner, AgenticAccess::Full);
        // A failed check, not a refusal: the router must answer 503 for it and must not count it
        // against the caller's address.
        answers_["tvdt_down"] = fail("device_self 500");
    }
    GateChecker checker() {
        return [this](std::string_view credential) -> Result<GateAnswer> {
            std::lock_guard lock(mutex_);
            // Counted before the lookup, so credentials missing from the table are counted too.
            ++asked_[std::string(credential)];
            auto found = answers_.find(std::string(credential));
            // An unknown credential is refused in the same way as tvdt_denied.
            return found == answers_.end() ? answer(false, std::nullopt, std::nullopt) : found->second;
        };
    }
    int asked(const std::string& credential) {
        std::lock_guard lock(mutex_);
        // A credential never asked about gets a fresh entry of 0, which is what the tests for "the
        // gate was not asked" read.
        return asked_[credential];
    }

private:
    std::mutex mutex_;
    std::map<std::string, Result<GateAnswer>> answers_;
    std::map<std::string, int> asked_;
};

// Records each call as one line and answers 200 {"route": its name}.
struct Recorder {
    // Guards the list, since handlers write it from the host's side while the test waits on it.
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
        // Polls for up to two seconds and takes the lock anew inside last(), so a handler can
        // write between two looks. Only the newest line is compared: a call noted after the
        // expected one would hide it.
        const auto end = SteadyClock::now() + 2s;
        while (last() != expected) {
            if (SteadyClock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

// Writes a caller as account and numeric access, for example "reader-1 0" or "member-1 1", with
// "-" for no account. The expected lines contain these numbers, so reordering CallerAccess changes
// them.
std::string who(const std::optional<std::string>& account, CallerAccess access) {
    return fmt::format("{} {}", account.value_or("-"), static_cast<int>(access));
}

// Each function holds its own share of the recorder, so the recorder lives as long as the router
// that calls them. The lines include what the router worked out about the caller, which lets a
// test check admission through the text alone.
RouteNeighbours recording_neighbours(const std::shared_ptr<Recorder>& rec) {
    RouteNeighbours ops;
    ops.route_session_request = [rec](const SessionRouteCall& call, HostContext&) {
        // Throws before anything is noted. The failed handler case therefore sees a 500 and an
        // unchanged last line.
        if (call.path == "/agent/boom") throw std::runtime_error("handler failed");
        rec->note(fmt::format("session {} {} {} body={}", call.method, call.path, who(call.account_id, call.access),
                              call.body.dump()));
        return JsonAnswer{200, Json{{"route", "session"}}};
    };
    // The return type is spelled out because the branches return two different types that both
    // convert to AutomationAnswer.
    ops.serve_automation_request = [rec](const AutomationCall& call, HostContext&) -> AutomationAnswer {
        rec->note(fmt::format("automation {} {}", call.path, who(call.account_id, call.access)));
        // The closing true marks the output as cut short and reaches the client as
        // X-Telvoro-Truncated: 1.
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
        // With the last field true, the router goes on to call note_other_account_asked, so the
        // desktop test finds "other account asked" as the newest line and not this one.
        return IdentityAnswer{403, Json{{"error", "AGENT-ACCOUNT-MISMATCH"}}, true};
    };
    ops.note_other_account_asked = [rec] { rec->note("other account asked"); };
    // Covers the three ways a ticket check can end: a ready answer that the router passes on with
    // its own status, a refusal, and an admission whose role then reaches the session handler.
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
    // Gives each test its own folder tree, so files left by one cannot affect another.
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer and
        // not a literal.
        std::string pattern = (fs::temp_directory_path() / "router-test-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        home_ = dir_ / "home";
        // The install lives inside the served home, as the user layouts put it.
        layout_.identity_dir = home_ / ".telvoro" / "identity";
        layout_.state_dir = home_ / ".telvoro" / "state";
        layout_.properties_file = dir_ / "etc" / "telvoro.properties";
        fs::create_directories(layout_.identity_dir);
        fs::create_directories(layout_.state_dir);
        // A real file in the identity folder, so the test for refused paths asks for something
        // that exists. The temporary stream closes at the end of this statement.
        std::ofstream(layout_.identity_dir / "deviceuuid.txt") << "device\n";
        ::unsetenv("TELVORO_AGENT_WS_REFUSE_BEFORE_UPGRADE");
    }
    // The variable belongs to the whole process, so it is cleared here as well as in SetUp; a
    // value set by the attach test would otherwise carry over.
    void TearDown() override {
        host_.reset();
        ::unsetenv("TELVORO_AGENT_WS_REFUSE_BEFORE_UPGRADE");
        fs::remove_all(dir_);
    }

    // The usual starting point: an unattended agent with recording neighbours. Tests change the
    // returned value before start(), for example to add a desktop checker or take the file host
    // away.
    RouterSetup unattended_setup() {
        RouterSetup setup;
        setup.unattended = AccountChecker{layout_.state_dir};
        setup.layout = layout_;
        // The folder holding the executable is among those the file API refuses, so this puts a
        // refused "bin" inside the served home.
        setup.executable = (home_ / "bin" / "telvoro-agent").string();
        setup.neighbours = recording_neighbours(rec_);
        return setup;
    }

    // Starts the host with this router and waits until it listens.
    void start(RouterSetup setup, const char* address = "127.0.0.1",
               const std::function<void(HostContext&)>& adjust = {}) {
        // The context is filled in completely before the host thread starts, since the thread
        // reads it from then on.
        context_ = std::make_shared<HostContext>(
            std::make_shared<DeviceGate>(GateSetup{.owner_id = kOwner, .checker = gate_.checker()}));
        context_->home_dir = home_;
        context_->listener_port = free_port();
        context_->route = new_host_router(std::move(setup));
        // Runs after the defaults and before the thread, so a test can override deadlines or the
        // compatibility hook without racing the host.
        if (adjust) adjust(*context_);
        auto handle = start_host_thread(context_, quick_host_settings(address, home_));
        // A failed ASSERT leaves start() but not the test that called it.
        ASSERT_TRUE(handle) << handle.error().message;
        // The host is switched on only here, and listening follows some time later, hence the
        // polling below with its limit of five seconds.
        handle->set_duty(HostDuty::On);
        const auto end = SteadyClock::now() + 5s;
        while (!handle->status().listening && SteadyClock::now() < end) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(handle->status().listening);
        // Clients connect to the port the host reports, while the Host header is built from the
        // context's listener_port.
        port_ = handle->status().port;
        // Moved into the fixture so that the host keeps running after start() returns.
        host_.emplace(std::move(*handle));
    }

    // Sends one request and reads until the server closes. Both addresses can be chosen, which is
    // how a test appears as a different loopback caller or as a LAN peer.
    Reply ask(const Ask& a, const char* to = "127.0.0.1", const char* from = nullptr) {
        LoopbackClient client(port_, from, to);
        client.send(request_text(a, context_->listener_port));
        // A connection that does not close yields text without a status line, so the reply has
        // status 0 and the failure output shows "<still open>".
        return parse_reply(client.read_to_end().value_or("<still open>"));
    }

    // Only the path is encoded, which a name such as "big file.bin" needs for its space. The extra
    // part is added as written, so it has to start with "&".
    std::string path_query(std::string_view op, const fs::path& path, std::string extra = "") {
        return fmt::format("/files/v1/{}?path={}{}", op, percent_encode(path.string()), extra);
    }

    fs::path dir_;
    fs::path home_;
    InstallLayout layout_;
    // Declared before context_ and host_, and so destroyed after them, because the gate's checker
    // points into it.
    GateStandIn gate_;
    std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
    std::shared_ptr<HostContext> context_;
    std::optional<HostHandle> host_;
    // Stays 0 until start() has seen the host listening.
    std::uint16_t port_ = 0;
};

// ------------------------------------------------------------ rules alone

TEST(RouterChecks, PathClassesAndTheHostHeader) {
    // Repeated slashes and a missing leading slash do not change the class of a path, so such
    // spellings cannot slip into the session routes.
    for (const char* path : {"/agent/automations", "/agent//automations", "agent/automation/x", "//agent/automation"}) {
        EXPECT_TRUE(is_automation_path(path)) << path;
    }
    // The segment has to match as a whole, in the same case and at the front of the path.
    for (const char* path : {"/agent/automationsx", "/agent", "/Agent/automations", "/x/agent/automations"}) {
        EXPECT_FALSE(is_automation_path(path)) << path;
    }
    EXPECT_TRUE(is_files_path("/files/v1"));
    EXPECT_TRUE(is_files_path("/files/v1/list"));
    EXPECT_FALSE(is_files_path("/files/v1x"));
    // The match is exact: a trailing slash already makes it a different path.
    EXPECT_TRUE(compat_route_class("/monitor/v1"));
    EXPECT_FALSE(compat_route_class("/monitor/v1/"));

    struct Case {
        const char* value;
        bool passes;
    };
    // The name must be a loopback one, and the port must be present and equal as a number. So
    // "01177" passes as 1177, while "+1177" and 99999 do not. Blanks around the value and letter
    // case are ignored, and an IPv6 address needs both brackets with the port straight after them.
    const Case cases[] = {
        {"localhost:1177", true},   {"[::1]:1177", true},         {" LOCALHOST:1177 ", true},
        {"127.0.0.1:01177", true},  {"127.0.0.1", false},         {"example.com:1177", false},
        {"localhost:1178", false},  {"[::1]", false},             {"[::1:1177", false},
        {"::1:1177", false},        {"localhost:", false},        {"localhost:99999", false},
        {"", false},                {"localhost:+1177", false},   {"[::1]x:1177", false},
    };
    for (const auto& c : cases) EXPECT_EQ(host_header_names_this_host(c.value, 1177), c.passes) << c.value;

    // The path ends at the "?", and nothing is returned until the line is complete. The router can
    // thus class a request from its first line without taking a half-received path for a whole
    // one.
    EXPECT_EQ(request_line_path("GET /files/v1/list?path=/ HTTP/1.1\r\n"), "/files/v1/list");
    EXPECT_EQ(request_line_path("GET /host/v1 HTTP/1.1"), std::nullopt);  // no line end yet
    // The sample pair of RFC 6455: the answer is the Base64 form of a SHA-1 over the key and a
    // fixed suffix. The attach test sends the same key and expects the same value.
    EXPECT_EQ(websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_TRUE(is_loopback_caller(*IpAddress::parse("127.9.9.9")));
    EXPECT_TRUE(is_loopback_caller(*IpAddress::parse("::ffff:127.0.0.2")));
    EXPECT_TRUE(is_loopback_caller(*IpAddress::parse("::1")));
    EXPECT_FALSE(is_loopback_caller(*IpAddress::parse("::2")));
    EXPECT_FALSE(is_loopback_caller(*IpAddress::parse("192.168.1.9")));
}

// ------------------------------------------------------------ unattended agent

TEST_F(Router, ChecksRunInTheirOrderOnTheUnattendedAgent) {
    // Set up before the host starts so that the counts at the end cover every request of the
    // table.
    testing::LogCapture log;
    start(unattended_setup());
    struct Case {
        const char* name;
        Ask ask;
        int status;
        std::string body;  // the whole body, or "" to skip
        std::string reached = "<none>";
    };
    // Several rows show which check comes first. The attach row fails on the missing key before
    // its credential is looked at. The identity PUT gets 405 although the owner sent it. Ticket
    // and member rows pass the gate and are stopped later by the route's own rule. Where the
    // unparsable body "[1," comes with a GET, the handler sees {} and the request still succeeds.
    const Case cases[] = {
        {"unreadable", {"GET", "/x\r\nbroken"}, 400, R"({"error":"AGENT-BAD-REQUEST","message":"bad head"})"},
        {"no credential", {"GET", "/agent/devices/local/sessions"}, 403,
         R"({"error":"AGENT-UNAUTHORISED","message":"no Telvoro sign-in sent"})"},
        {"agentic refusal", {"GET", "/agent/x", "tvdt_denied"}, 403,
         R"x({"error":"AGENT-UNAUTHORISED","message":"this account may not use Vezoraz lumo on this device (not_a_member)"})x"},
        {"device refusal on files", {"GET", "/files/v1/roots", "tvdt_denied"}, 403,
         R"x({"error":"AGENT-UNAUTHORISED","message":"this account may not use this device (not_a_member)"})x"},
        {"gate unavailable", {"GET", "/files/v1/roots", "tvdt_down"}, 503,
         R"({"error":"AGENT-GATE-UNAVAILABLE","message":"this device cannot check your sign-in right now; try again shortly"})"},
        {"attach without key", {"GET", "/agent/attach", "tvdt_never_asked", "Upgrade: websocket\r\n"}, 400,
         R"({"error":"AGENT-BAD-REQUEST","message":"this endpoint speaks WebSocket"})"},
        {"identity PUT", {"PUT", "/agent/host/identity", "tvdt_owner"}, 405,
         R"({"error":"AGENT-BAD-REQUEST","message":"POST or DELETE"})"},
        {"identity by a member", {"DELETE", "/agent/host/identity", "tvdt_member"}, 403,
         R"({"error":"AGENT-READ-ONLY","message":"the unattended Telvoro agent serves this Mac for its own account"})"},
        {"identity by the owner", {"post", "/agent/host/identity", "tvdt_owner"}, 200, R"({"host":"unattended","ok":true})"},
        {"download-only write", {"POST", "/files/v1/mkdir", "tvdt_reader", "", R"({"path":"/tmp"})"}, 403,
         R"({"detail":"download only","error":"not_allowed"})"},
        {"download-only hello", {"POST", "/files/v1/hello", "tvdt_reader"}, 200, ""},
        {"ticket has no files", {"GET", "/files/v1/roots", "tvat_ticket"}, 403, R"({"detail":"","error":"not_allowed"})"},
        {"files root alone", {"GET", "/files/v1", "tvdt_owner"}, 404,
         R"({"detail":"no such operation","error":"not_found"})"},
        {"automation", {"GET", "/agent//automations", "tvdt_member"}, 200, "", "automation /agent//automations member-1 1"},
        {"automation, no slash", {"GET", "agent/automation/x", "tvdt_reader"}, 200, "", "automation agent/automation/x reader-1 0"},
        {"not automation", {"GET", "/agent/automationsx", "tvdt_owner", "", "[1,"}, 200, "",
         "session GET /agent/automationsx " + std::string(kOwner) + " 2 body={}"},
        {"CLI run, device admission", {"post", "/agent/cli/run", "tvdt_reader"}, 200, "",
         "desktop post /agent/cli/run loopback=true cli=false ai=true"},
        {"CLI run GET, agentic", {"GET", "/agent/cli/run", "tvdt_owner"}, 200, "",
         "desktop GET /agent/cli/run loopback=true cli=true ai=true"},
        {"update, member", {"GET", "/agent/host/update", "tvdt_member"}, 200, "",
         "desktop GET /agent/host/update loopback=true cli=false ai=false"},
        {"session route", {"POST", "/agent/devices/local/start", "tvdt_member", "", R"({"cli":"claude"})"}, 200, "",
         R"(session POST /agent/devices/local/start member-1 1 body={"cli":"claude"})"},
        {"failed handler", {"GET", "/agent/boom", "tvdt_owner"}, 500,
         R"({"error":"AGENT-INTERNAL","message":"the request failed"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the request, because the recorder keeps the lines of earlier rows; a row
        // that reaches no handler has to leave this value unchanged.
        const std::string before = rec_->last();
        const Reply reply = ask(c.ask);
        EXPECT_EQ(reply.status, c.status) << reply.head << reply.body;
        if (!c.body.empty()) {
            EXPECT_EQ(reply.body, c.body);
        }
        if (c.reached != "<none>") {
            EXPECT_EQ(rec_->last(), c.reached);
        } else {
            EXPECT_EQ(rec_->last(), before);  // no handler reached
        }
    }
    // The attach row was refused for its missing key, so its credential never reached the checker.
    EXPECT_EQ(gate_.asked("tvdt_never_asked"), 0);
    // The three are the request without a credential and the two tvdt_denied rows. The member
    // refused at the identity route has another code, and the file refusals of the reader and the
    // ticket are not logged under this one.
    EXPECT_EQ(log.count("agentic lumo: refused a caller (AGENT-UNAUTHORISED)"), 3u) << log.text();
    EXPECT_EQ(log.count("agentic lumo: the account check is not available: device_self 500"), 1u);
}

// Repeated refusals lead to a block on the caller's address. Two loopback addresses are used so
// that the refusals in the first half cannot influence the second.
TEST_F(Router, RefusedSignInsAreCountedAgainstTheAddress) {
    testing::LogCapture log;
    // On both families a caller from 127.0.0.2 arrives as ::ffff:127.0.0.2 and is counted.
    start(unattended_setup(), "::");
    // Ten refused calls still get their ordinary 403, and by then the block has been logged
    // exactly once, not once per call.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(ask({"GET", "/files/v1/list", "tvdt_denied"}, "127.0.0.1", "127.0.0.2").status, 403);
    EXPECT_EQ(log.count("agentic lumo: ::ffff:127.0.0.2 blocked for 300 s after repeated refused sign-ins"), 1u)
        << log.text();
    // A gate that cannot answer counts nothing.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(ask({"GET", "/agent/x", "tvdt_down"}, "127.0.0.1", "127.0.0.3").status, 503);
    // Ten 503 answers leave no block, so an outage of the account check does not lock callers out.
    EXPECT_EQ(log.count("::ffff:127.0.0.3 blocked"), 0u);
}

// Sends the same request from a LAN address and from loopback with the same owner credential, so
// the caller's address is the only thing that can explain the different answers.
TEST_F(Router, FilesAreServedToLoopbackCallersOnly) {
    const auto lan = lan_address();
    if (!lan) GTEST_SKIP() << "no address outside loopback";
    // Listening on all IPv4 addresses is needed for the LAN address to be reachable at all.
    start(unattended_setup(), "0.0.0.0");
    const Reply lan_reply = ask({"GET", path_query("list", home_), "tvdt_owner"}, lan->c_str(), lan->c_str());
    EXPECT_EQ(lan_reply.status, 403);
    EXPECT_EQ(lan_reply.body, R"({"detail":"loopback only","error":"not_allowed"})");
    // The identity route has the same limit but answers in the agent's error form, not in that of
    // the file API.
    const Reply identity = ask({"POST", "/agent/host/identity", "tvdt_owner"}, lan->c_str(), lan->c_str());
    EXPECT_EQ(identity.body, R"({"error":"AGENT-UNAUTHORISED","message":"loopback only"})");
    EXPECT_EQ(ask({"GET", path_query("list", home_), "tvdt_owner"}).status, 200);
}

// Follows one file through its life: folder, two upload parts, commit, download, rename, mode,
// listing, hash and delete. The steps build on each other, so moving one changes what the later
// ones find.
TEST_F(Router, EveryFileOperationWorksThroughTheRouter) {
    start(unattended_setup());
    const std::string owner = "tvdt_owner";
    // The slash at the end is deliberate: the operation is still recognised.
    const Reply hello = ask({"GET", "/files/v1/hello/", owner});
    EXPECT_EQ(hello.json(), files_hello_json(platform::system_name(), true));

    const fs::path docs = home_ / "docs";
    EXPECT_EQ(ask({"POST", "/files/v1/mkdir", owner, "", Json{{"path", docs.string()}}.dump()}).body, R"({"ok":true})");

    // An upload in two parts, the first larger than an ordinary body may be.
    std::string data(2 * 1024 * 1024 + 100000, '\0');
    // Fills the data with changing bytes, so index 0 gives 0 and index 1 gives 131 >> 3 = 16; a
    // wrong slice then shows in the comparison and the hash.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);
    const fs::path target = docs / "big file.bin";
    const std::string first = data.substr(0, 2 * 1024 * 1024);
    // A part is accepted only at the offset where the stored data ends: 0 for the first, then
    // 2097152 for the second, giving 2097152 + 100000 = 2197152.
    EXPECT_EQ(ask({"PUT", path_query("content", target, "&offset=0"), owner, "", first}).body, R"({"size":2097152})");
    // Sending the first part again conflicts with what is stored. The 409 carries the present
    // size, from which a client can tell where to go on.
    const Reply again = ask({"PUT", path_query("content", target, "&offset=0"), owner, "", first});
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.json()["size"], 2097152);
    EXPECT_EQ(ask({"PUT", path_query("content", target, "&offset=2097152"), owner, "", data.substr(2097152)}).body,
              R"({"size":2197152})");
    // Asked before the commit, so this is the size of the unfinished upload.
    EXPECT_EQ(ask({"GET", path_query("item", target), owner}).body, R"({"size":2197152})");
    // The digest is sent in capitals to show that the commit compares it without regard to case.
    const Json commit{{"path", target.string()}, {"sha256", method_upper_case(sha256_hex(data))}};
    EXPECT_EQ(ask({"POST", "/files/v1/commit", owner, "", commit.dump()}).body, R"({"ok":true})");

    // Downloads: whole (several chunks), ranged, and beyond the end.
    const Reply whole = ask({"GET", path_query("content", target), owner});
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("Content-Length"), std::to_string(data.size()));
    EXPECT_EQ(whole.header("Content-Range"), "<none>");
    EXPECT_TRUE(whole.body == data);
    // An open range runs to the last byte, 2197151, one less than the total after the slash.
    const Reply ranged = ask({"GET", path_query("content", target), owner, "Range: bytes=100-\r\n"});
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.header("Content-Range"), "bytes 100-2197151/2197152");
    EXPECT_TRUE(ranged.body == data.substr(100));
    // The last byte is at 2197151, so this start lies beyond even the end position 2197152. The
    // answer names the true size.
    const Reply beyond = ask({"GET", path_query("content", target), owner, "Range: bytes=2197153-\r\n"});
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.body, R"({"detail":"the file has 2197152 bytes","error":"offset"})");

    const fs::path renamed = docs / "renamed.bin";
    const Json rename{{"from", target.string()}, {"to", renamed.string()}};
    EXPECT_EQ(ask({"POST", "/files/v1/rename", owner, "", rename.dump()}).body, R"({"ok":true})");
    EXPECT_EQ(ask({"POST", "/files/v1/chmod", owner, "", Json{{"path", renamed.string()}, {"mode", "600"}}.dump()}).body,
              R"({"ok":true})");
    // The mode text is read as octal: "600" leaves read and write for the owner and nothing else.
    EXPECT_EQ(fs::status(renamed).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
    const Json listing = ask({"GET", path_query("list", docs), owner}).json();
    ASSERT_EQ(listing["entries"].size(), 1u) << listing.dump();
    EXPECT_EQ(listing["entries"][0]["name"], "renamed.bin");
    // The listing gives the mode as a number, octal 0600 or 384 in decimal, not as the text that
    // chmod took.
    EXPECT_EQ(listing["entries"][0]["mode"], 0600);
    // Hashing after the rename shows that the new name holds the same bytes as were uploaded.
    EXPECT_EQ(ask({"GET", path_query("hash", renamed), owner}).json()["sha256"], sha256_hex(data));

    // A delete goes to the file API's own trash in the home folder.
    const Reply deleted = ask({"POST", "/files/v1/delete", owner, "", Json{{"path", renamed.string()}}.dump()});
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    // Falls back to an empty text if the field is missing, which then fails the prefix check below
    // with a readable message.
    const std::string trashed = deleted.json().value("trash", "");
    EXPECT_TRUE(trashed.starts_with((home_ / ".telvoro-trash").string() + "/")) << trashed;
    EXPECT_TRUE(fs::exists(trashed));
    EXPECT_FALSE(fs::exists(renamed));
    EXPECT_EQ(ask({"GET", path_query("stat", renamed), owner}).status, 404);
}

// Pins down three moments of an upload part: it is judged from its head, written while it arrives,
// and answered once the body is complete. It also shows what is left on disk when the body never
// completes.
TEST_F(Router, AnUploadPartIsCheckedBeforeItsBodyAndAnsweredAfterIt) {
    // Long enough to outlast the 200 ms pauses in this test, short enough that the deadline case
    // below ends soon.
    start(unattended_setup(), "127.0.0.1", [](HostContext& context) { context.read.deadline = 1500ms; });
    const fs::path target = home_ / "streamed.bin";
    // Uploaded bytes gather under this name beside the target until a commit.
    const fs::path part = home_ / "streamed.bin.telpart";
    const std::string half(1024 * 1024, 'h');
    // Written by hand because the declared length has to exceed what is sent at first;
    // request_text always declares the length of the body it sends.
    const auto head = [&](const std::string& credential, std::uint64_t offset, std::size_t length) {
        return fmt::format("PUT {} HTTP/1.1\r\nx-telvoro-account: {}\r\nContent-Length: {}\r\n\r\n",
                           path_query("content", target, fmt::format("&offset={}", offset)), credential, length);
    };
    // True when no byte arrives within 200 ms. The pause also gives the host time to take in what
    // was just sent.
    const auto nothing_yet = [](LoopbackClient& client) {
        return !client.read_until([](const std::string& in) { return !in.empty(); }, 200ms).has_value();
    };

    // A refusal and a wrong offset wait for the whole body, as for any request.
    struct Refusal {
        const char* credential;
        std::uint64_t offset;
        int status;
    };
    // One request fails at the gate. The other is admitted but starts at offset 5 while nothing is
    // stored, so it conflicts.
    for (const Refusal& r : {Refusal{"tvdt_denied", 0, 403}, Refusal{"tvdt_owner", 5, 409}}) {
        SCOPED_TRACE(r.credential);
        LoopbackClient client(port_);
        client.send(head(r.credential, r.offset, 2 * half.size()) + half);
        EXPECT_TRUE(nothing_yet(client));
        client.send(half);
        EXPECT_EQ(parse_reply(client.read_to_end().value_or("")).status, r.status);
        // Neither refusal may leave a file behind, even though the whole body was received.
        EXPECT_FALSE(fs::exists(part));
    }

    // An admitted part is in its file before its body has all arrived.
    {
        LoopbackClient client(port_);
        client.send(head("tvdt_owner", 0, 2 * half.size()) + half);
        EXPECT_TRUE(nothing_yet(client));
        // Half the body, 1 MiB, is already on disk while the client still waits for its answer, so
        // the part is not collected in memory first.
        EXPECT_EQ(fs::file_size(part), half.size());
        client.send(half);
        EXPECT_EQ(parse_reply(client.read_to_end().value_or("")).body, R"({"size":2097152})");
    }
    // A part that ends early, or outlasts the deadline, is cut back unanswered.
    for (const bool deadline : {false, true}) {
        // Both rounds continue at 2 MiB, where the part stored above ends, and send 1 MiB of the 2
        // MiB declared. One closes its sending side; the other stays open until the 1500 ms run
        // out.
        SCOPED_TRACE(deadline ? "deadline" : "closed");
        LoopbackClient client(port_);
        client.send(head("tvdt_owner", 2 * half.size(), 2 * half.size()) + half);
        if (!deadline) client.stop_sending();
        EXPECT_EQ(client.read_to_end(), "");
        // The extra 1 MiB is removed again, so the size is back at the offset where this part
        // began and a client can retry from there.
        EXPECT_EQ(fs::file_size(part), 2 * half.size());
    }
    // The same ending when there was nothing before it: cutting back to offset 0 removes the file
    // and does not leave an empty one.
    LoopbackClient fresh(port_);
    fs::remove(part);
    fresh.send(head("tvdt_owner", 0, 2 * half.size()) + half);
    fresh.stop_sending();
    EXPECT_EQ(fresh.read_to_end(), "");
    EXPECT_FALSE(fs::exists(part));
}

// The file API serves the home folder, yet the install lies inside it. The refused list covers a
// file in a protected folder, the folders themselves, the data folder and the one with the
// executable.
TEST_F(Router, TheInstallsFoldersAreNeverServed) {
    start(unattended_setup());
    fs::create_directories(home_ / ".telvorodata");
    fs::create_directories(home_ / "bin");
    fs::create_directories(home_ / "open");
    const fs::path refused[] = {layout_.identity_dir / "deviceuuid.txt", layout_.identity_dir, layout_.state_dir,
                                home_ / ".telvorodata", home_ / "bin"};
    for (const fs::path& path : refused) {
        const Reply reply = ask({"GET", path_query("stat", path), "tvdt_owner"});
        // The same answer for every entry, whether it is a file or a folder.
        EXPECT_EQ(reply.body, R"({"detail":"not_served","error":"bad_path"})") << path;
    }
    const Reply hidden = ask({"GET", path_query("content", layout_.identity_dir / "deviceuuid.txt"), "tvdt_owner"});
    EXPECT_EQ(hidden.status, 400);
    // A plain neighbour folder is served, so the refusals above come from the protected paths and
    // not from the home as a whole.
    EXPECT_EQ(ask({"GET", path_query("stat", home_ / "open"), "tvdt_owner"}).status, 200);
}

// Runs the same checks on a host with files and on one without, as the two take their read limits
// from different settings.
TEST_F(Router, IncompleteRequestsAreClosedUnansweredAtTheDeadline) {
    struct Case {
        const char* name;
        bool file_host;
        std::string large_upload;  // the answer to a part above the ordinary body limit
    };
    const Case cases[] = {
        {"with a file host", true, R"({"detail":"outside_roots","error":"bad_path"})"},
        {"without one", false, R"({"error":"AGENT-BAD-REQUEST","message":"body too large"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RouterSetup setup = unattended_setup();
        if (!c.file_host) {
            // Without the unattended checker there is no file host, and the deadline then comes
            // from without_file_host, so the short one has to be set there as well.
            setup.unattended.reset();
            setup.without_file_host.deadline = 300ms;
        }
        start(std::move(setup), "127.0.0.1", [](HostContext& context) { context.read.deadline = 300ms; });
        LoopbackClient slow(port_);
        // One line and no blank line after it, so the head never completes.
        slow.send("GET /agent/x HTTP/1.1\r\n");
        const auto started = SteadyClock::now();
        EXPECT_EQ(slow.read_to_end(5s), "");
        // An end before two seconds shows that the host closed the connection, not that the
        // client's own five seconds ran out.
        EXPECT_LT(SteadyClock::now() - started, 2s);

        // Only a host with files takes the larger body of an upload part; the
        // refusal comes from the head alone, before any body byte is sent.
        Ask upload{"PUT", "/files/v1/content?path=/x&offset=0", "tvdt_owner"};
        if (c.file_host) {
            // One byte over 1 MiB, the ordinary limit. The host with files reads it all and then
            // refuses the path, which lies outside the served roots.
            upload.body = std::string(1024 * 1024 + 1, 'x');
        } else {
            // Only the length is declared here, with the body left empty so that request_text adds
            // no second length line.
            upload.headers = "Content-Length: 1048577\r\n";
        }
        EXPECT_EQ(ask(upload).body, c.large_upload);
        // Stops this round's host before the next start() replaces the context and port.
        host_.reset();
    }
}

TEST_F(Router, AutomationFilesAreSentAsTheyAre) {
    start(unattended_setup());
    const Reply reply = ask({"GET", "/agent/automations/file", "tvdt_owner"});
    // Compares the full head, so an added, dropped or reordered header fails here. The length 10
    // is that of "run output", and no blank line follows because parse_reply leaves it out.
    EXPECT_EQ(reply.head,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\nCache-Control: no-store\r\n"
              "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\nX-Telvoro-Truncated: 1\r\n"
              "Connection: close\r\n");
    EXPECT_EQ(reply.body, "run output");
}

// With compatibility on, a matching path goes to the hook before the router has consumed any of
// the request. The hook reads the request itself here, and would come up short if bytes had
// already been taken.
TEST_F(Router, CompatibilityPathsAreHandedOverUnread) {
    start(unattended_setup(), "127.0.0.1", [](HostContext& context) {
        context.compat.enabled = true;
        context.compat.serve = [](std::shared_ptr<HostConnection> connection) {
            read_request_within_timeout(connection, [connection](const ReadOutcome& request) {
                write_answer_bytes(connection, "COMPAT " + (request ? request->path : std::string("unread")));
            });
        };
    });
    LoopbackClient split(port_);
    // The request line is cut in the middle of the path, and the pause below lets this piece
    // arrive alone. The router has to wait for the line's end before it can choose.
    split.send("GET /files/v1/li");
    std::this_thread::sleep_for(50ms);
    split.send("st HTTP/1.1\r\n\r\n");
    EXPECT_EQ(split.read_to_end(), "COMPAT /files/v1/list");
    EXPECT_EQ(ask({"GET", "/agent/x", "tvdt_owner"}).status, 200);  // not a compatibility path
    EXPECT_EQ(rec_->last(), std::string("session GET /agent/x ") + kOwner + " 2 body={}");
}

// ------------------------------------------------------------ attach

TEST_F(Router, ARefusedAttachIsOneErrorFrameAfterTheUpgrade) {
    start(unattended_setup());
    // The mixed case is intended: the upgrade token is matched without regard to case.
    const std::string upgrade = "Upgrade: WebSocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct Case {
        const char* env;
        bool plain;
    };
    // The unset case has to run first, since a variable set in one round stays for the next. Among
    // the values tried only "1" turns the refusal into a plain 403; "true" behaves like unset. The
    // host is already running when they are set, so the value is not fixed at start.
    for (const Case c : {Case{nullptr, false}, Case{"true", false}, Case{"1", true}}) {
        SCOPED_TRACE(c.env ? c.env : "unset");
        if (c.env) ::setenv("TELVORO_AGENT_WS_REFUSE_BEFORE_UPGRADE", c.env, 1);
        LoopbackClient client(port_);
        client.send(request_text({"GET", "/agent/attach", "tvdt_denied", upgrade}, context_->listener_port));
        const std::string raw = client.read_to_end().value_or("<still open>");
        const std::string refusal =
            R"x(this account may not use Vezoraz lumo on this device (not_a_member))x";
        if (c.plain) {
            EXPECT_EQ(parse_reply(raw).status, 403);
            EXPECT_EQ(parse_reply(raw).body, R"({"error":"AGENT-UNAUTHORISED","message":")" + refusal + "\"}");
            continue;
        }
        // The added 4 takes in the blank line, so this covers the whole upgrade answer; the frames
        // begin right after it.
        EXPECT_EQ(raw.substr(0, raw.find("\r\n\r\n") + 4),
                  "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
        const auto frames = server_frames(std::string_view(raw).substr(raw.find("\r\n\r\n") + 4));
        ASSERT_EQ(frames.size(), 2u);
        // Opcode 1 is a text frame with the error, opcode 8 the close that follows it.
        EXPECT_EQ(frames[0].first, 1);
        EXPECT_EQ(frames[0].second, write_ws_error_frame("AGENT-UNAUTHORISED", refusal));
        EXPECT_EQ(frames[1].first, 8);
    }
}

// Attaches a session that echoes, to check both the caller handed to it and the framing done on
// its behalf.
TEST_F(Router, AnAdmittedAttachSpeaksWebSocketToTheSession) {
    RouterSetup setup = unattended_setup();
    auto seen = std::make_shared<Recorder>();
    // Echoes every message until the socket ends.
    setup.neighbours.attach_session = [seen](AttachCall call, std::shared_ptr<HostContext>) {
        seen->note(who(call.account_id, call.access) + " " + call.credential.value_or("-"));
        auto socket = call.socket;
        // The function holds a share of itself, which keeps it alive between reads when nothing
        // else refers to it.
        auto echo = std::make_shared<std::function<void()>>();
        *echo = [socket, echo, seen] {
            socket->read_message([socket, echo, seen](Result<WsMessage> message) {
                // Any end of the socket arrives here as an error. Clearing the function breaks the
                // loop of shares, without which it would never be freed.
                if (!message) {
                    seen->note("ended: " + message.error().message);
                    *echo = nullptr;
                    return;
                }
                // Each message is answered before the next read is asked for, so the echoes keep
                // the order of the messages.
                socket->write_text("echo:" + message->data);
                (*echo)();
            });
        };
        (*echo)();
    };
    start(std::move(setup));
    LoopbackClient client(port_);
    client.send(request_text({"GET", "/agent/attach", "tvdt_member",
                              "Upgrade: websocket\r\nSec-WebSocket-Key: a2V5LWtleS1rZXkta2V5IQ==\r\n"},
                             context_->listener_port));
    // Waits for the upgrade answer before sending frames, so that what is read later starts with a
    // frame.
    const auto head = client.read_until([](const std::string& in) { return in.find("\r\n\r\n") != std::string::npos; });
    ASSERT_TRUE(head && head->starts_with("HTTP/1.1 101 ")) << head.value_or("<none>");
    EXPECT_TRUE(seen->wait_for_last("member-1 1 tvdt_member")) << seen->last();

    // A fragmented message, a ping, a message of exactly the limit, then one too big.
    client.send(client_frame(1, "hel", false) + client_frame(0, "lo") + client_frame(9, "p") +
                client_frame(2, std::string(65531, 'b')) + client_frame(1, std::string(65537, 'x')));
    // The two fragments come back as one "echo:hello", and the ping is answered by a pong (opcode
    // 10) with the same payload. The 65531 bytes grow by the five of "echo:" to 65536. The 65537
    // bytes are over the limit and bring only a close.
    const auto frames = server_frames(client.read_to_end().value_or(""));
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0], std::make_pair(1, std::string("echo:hello")));
    EXPECT_EQ(frames[1], std::make_pair(10, std::string("p")));
    EXPECT_EQ(frames[2].second.size(), 65536u);
    // 0x03F1 is 1009, sent as two bytes with the high one first.
    EXPECT_EQ(frames[3], std::make_pair(8, std::string("\x03\xf1", 2)));  // 1009: too big
    EXPECT_TRUE(seen->wait_for_last("ended: message too big")) << seen->last();
}

// Default neighbours have no sessions, and the router must still finish the upgrade and say so in
// a frame. A plain session request gets a "not found" answer instead.
TEST_F(Router, WithoutSessionsAnAttachIsToldThereIsNoSuchSession) {
    RouterSetup setup = unattended_setup();
    setup.neighbours = {};  // the least ones
    start(std::move(setup));
    LoopbackClient client(port_);
    client.send(request_text({"GET", "/agent/attach", "tvdt_owner",
                              "Upgrade: websocket\r\nSec-WebSocket-Key: a2V5LWtleS1rZXkta2V5IQ==\r\n"},
                             context_->listener_port));
    const std::string raw = client.read_to_end().value_or("");
    const auto frames = server_frames(std::string_view(raw).substr(raw.find("\r\n\r\n") + 4));
    ASSERT_EQ(frames.size(), 2u) << raw;
    EXPECT_EQ(frames[0].second, R"({"code":"AGENT-NO-SESSION","message":"no session with that id","type":"error"})");
    EXPECT_EQ(frames[1].first, 8);
    EXPECT_EQ(ask({"GET", "/agent/devices/local/sessions", "tvdt_owner"}).body,
              R"({"error":"AGENT-NOT-FOUND","message":"no such endpoint"})");
}

// ------------------------------------------------------------ desktop host

TEST_F(Router, TheDesktopHostRefusesBrowsersAndTakesTickets) {
    // Adding a desktop checker to the same setup turns on the browser checks and the ticket check.
    // The table is ordered so that the log counts at the end can be traced to single rows.
    testing::LogCapture log;
    RouterSetup setup = unattended_setup();
    setup.desktop = AccountChecker{dir_ / "desktop-state"};
    start(std::move(setup));
    const std::string port = std::to_string(context_->listener_port);
    const std::string json = "Content-Type: application/json; charset=utf-8\r\n";
    struct Case {
        const char* name;
        std::string method;
        std::string path;
        std::string credential;
        std::string headers;  // with "Host:" when it replaces the default
        int status;
        std::string reached;
    };
    const std::string owner = std::string(kOwner) + " 2";
    // The first row would be a wrong method on the identity route, but its Origin is refused
    // before that is looked at. An empty Origin counts as none. A POST without a content type is
    // refused like text/plain, while a charset after application/json is accepted. Blanks around
    // the ticket are trimmed before it is checked. For files, the member is refused here despite
    // its "full" right, and the owner is served.
    const Case cases[] = {
        {"origin first", "GET", "/agent/host/identity", "tvdt_owner", "Origin: https://example.com\r\n", 403, "<none>"},
        {"empty origin", "GET", "/agent/x", "tvdt_owner", "Origin:\r\n", 200, "session GET /agent/x " + owner + " body={}"},
        {"fetch site", "GET", "/agent/x", "tvdt_owner", "Sec-Fetch-Site: cross-site\r\n", 403, "<none>"},
        {"host [::1]", "GET", "/agent/y", "tvdt_owner", "Host: [::1]:" + port + "\r\n", 200, "session GET /agent/y " + owner + " body={}"},
        {"host name", "GET", "/agent/x", "tvdt_owner", "Host: example.com:" + port + "\r\n", 403, "<none>"},
        {"post json", "POST", "/agent/z", "tvdt_owner", json, 200, "session POST /agent/z " + owner + " body={}"},
        {"post text", "POST", "/agent/x", "tvdt_owner", "Content-Type: text/plain\r\n", 403, "<none>"},
        {"post bare", "POST", "/agent/x", "tvdt_owner", "", 403, "<none>"},
        {"identity", "POST", "/agent/host/identity", "tvat_any", json, 403, "other account asked"},
        {"ticket answer", "GET", "/agent/x", " tvat_answer ", "", 418, "ticket tvat_answer"},
        {"ticket admits", "GET", "/agent/w", "tvat_admits", "", 200, "session GET /agent/w ticket-holder 1 body={}"},
        {"ticket refuses", "GET", "/agent/x", "tvat_refused", "", 403, "ticket tvat_refused"},
        {"files for a member", "GET", "/files/v1/roots", "tvdt_member", "", 403, "<none>"},
        {"files for the owner", "GET", "/files/v1/roots", "tvdt_owner", "", 200, "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker, so that a line left by the row before cannot satisfy this one. Rows that may
        // reach no handler expect to find it still in place.
        rec_->note("<none>");
        std::string text = c.method + " " + c.path + " HTTP/1.1\r\n";
        // The head is put together by hand because request_text always writes its own Host line,
        // and a second one would spoil the rows that test it.
        if (c.headers.find("Host:") == std::string::npos) text += "Host: localhost:" + port + "\r\n";
        text += "x-telvoro-account: " + c.credential + "\r\n" + c.headers + "\r\n";
        LoopbackClient client(port_);
        client.send(text);
        const Reply reply = parse_reply(client.read_to_end().value_or(""));
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // Waits instead of reading once, as the note about another account may come after the
        // client has its answer.
        EXPECT_TRUE(rec_->wait_for_last(c.reached)) << rec_->last();
    }
    EXPECT_EQ(log.count("agent host: refused a request (origin)"), 1u) << log.text();
    EXPECT_EQ(log.count("agent host: refused a request (host)"), 1u);
    // One for the text/plain POST and one for the POST without a type.
    EXPECT_EQ(log.count("agent host: refused a request (content-type)"), 2u);
    EXPECT_EQ(gate_.asked("tvat_admits"), 0);  // the ticket's own admission stood in for the gate
}

}  // namespace
}  // namespace telvoro
