// The older apps' API, switched on in a context of this process and served by
// the host thread over real loopback sockets; the gate asks a stand-in checker.

#include "host/compat/compat.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/host_server_harness.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"
#include "host/compat/compat_request.h"
#include "host/fake_clock_host.h"
#include "host/files/file_route.h"
#include "host/host_context.h"
#include "host/host_thread.h"

namespace telvoro {
// Own names: unity batches put this file beside the router fixture.
namespace compat_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kOwnerId = "owner-id";

// --- the rules without a connection -----------------------------------------

GateAnswer allowed_answer() {
    // The weakest caller the gate lets in: a member without a files right. The cases below start
    // from it and change only what they are about.
    GateAnswer answer;
    answer.allowed = true;
    answer.user_id = "member-1";
    answer.files_right = "none";
    return answer;
}

TEST(CompatRules, RightsFollowTheGateAnswerAndTheSwitches) {
    struct Case {
        const char* name;
        std::function<void(GateAnswer&)> change;
        Switches switches;
        CompatRights expected;
    };
    using enum FilesAccess;
    const Switches defaults;  // shell off, member processes on
    // The two switches are set against each other: with member processes off, a caller who still
    // sees processes must be privileged.
    const Switches shell_on{.shell = true, .member_processes = false};
    // Owners and admins get full files and processes whatever their files right and the member
    // switch say; for members the files right decides. The shell needs its switch even for the
    // owner. The owner id is trimmed and compared in any case, the files right in any case but
    // untrimmed, so " full" counts as unknown, and the role exactly as written. A ticket's purpose
    // then narrows the result, for an admin too: "files" drops the shell, "shell" drops files,
    // "agentic" drops everything.
    const Case cases[] = {
        {"owner by id, any case and blanks, files right off",
         [](GateAnswer& a) { a.user_id = "  OWNER-ID "; a.files_right = "off"; }, defaults,
         {.shell = false, .monitor = true, .processes = true, .files = Full}},
        {"owner by role", [](GateAnswer& a) { a.role = "owner"; }, shell_on,
         {.shell = true, .monitor = true, .processes = true, .files = Full}},
        {"admin role", [](GateAnswer& a) { a.role = "admin"; }, shell_on,
         {.shell = true, .monitor = true, .processes = true, .files = Full}},
        {"main admin role", [](GateAnswer& a) { a.role = "main_admin"; }, shell_on,
         {.shell = true, .monitor = true, .processes = true, .files = Full}},
        {"role is not lower-cased", [](GateAnswer& a) { a.role = "Owner"; }, shell_on,
         {.shell = false, .monitor = true, .processes = false, .files = Off}},
        {"is_admin", [](GateAnswer& a) { a.is_admin = true; }, shell_on,
         {.shell = true, .monitor = true, .processes = true, .files = Full}},
        {"no user id never matches", [](GateAnswer& a) { a.user_id.reset(); a.files_right = "Write"; }, defaults,
         {.shell = false, .monitor = true, .processes = true, .files = Full}},
        {"member ReadOnly", [](GateAnswer& a) { a.files_right = "ReadOnly"; }, defaults,
         {.shell = false, .monitor = true, .processes = true, .files = DownloadOnly}},
        {"member ro", [](GateAnswer& a) { a.files_right = "ro"; }, defaults,
         {.shell = false, .monitor = true, .processes = true, .files = DownloadOnly}},
        {"member rw", [](GateAnswer& a) { a.files_right = "RW"; }, defaults,
         {.shell = false, .monitor = true, .processes = true, .files = Full}},
        {"member none", [](GateAnswer&) {}, defaults,
         {.shell = false, .monitor = true, .processes = true, .files = Off}},
        {"right with blanks is unknown", [](GateAnswer& a) { a.files_right = " full"; }, defaults,
         {.shell = false, .monitor = true, .processes = true, .files = Off}},
        {"member shell right, switch on", [](GateAnswer& a) { a.shell_allowed = true; }, shell_on,
         {.shell = true, .monitor = true, .processes = false, .files = Off}},
        {"member shell right, switch off", [](GateAnswer& a) { a.shell_allowed = true; }, defaults,
         {.shell = false, .monitor = true, .processes = true, .files = Off}},
        {"files ticket has no shell", [](GateAnswer& a) { a.is_admin = true; a.purpose = "files"; }, shell_on,
         {.shell = false, .monitor = true, .processes = true, .files = Full}},
        {"shell ticket has no files", [](GateAnswer& a) { a.is_admin = true; a.purpose = "shell"; }, shell_on,
         {.shell = true, .monitor = true, .processes = true, .files = Off}},
        {"agentic ticket has nothing", [](GateAnswer& a) { a.is_admin = true; a.purpose = "agentic"; }, shell_on,
         {.shell = false, .monitor = false, .processes = false, .files = Off}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GateAnswer answer = allowed_answer();
        c.change(answer);
        EXPECT_EQ(compat_rights(answer, std::string(kOwnerId), c.switches), c.expected);
    }
    // An empty owner id makes nobody the owner, not even a caller without an id.
    GateAnswer anonymous = allowed_answer();
    anonymous.user_id = "";
    // The files right is "none" here, so anything other than Off could only come from being taken
    // for the owner.
    EXPECT_EQ(compat_rights(anonymous, std::string("  "), Switches{}).files, FilesAccess::Off);
}

TEST(CompatRules, QueryReadsPlusAsABlankBeforeDecoding) {
    // The order matters for "a+b%2Bc": the plain plus turns into a blank first and the encoded one
    // is decoded afterwards, giving "a b+c". Decoding first would lose the difference. The empty
    // part between the two "&" is skipped, a name without "=" gets an empty value, the last of a
    // repeated name wins, and "%zz", which is not hexadecimal, stays as written.
    const auto query = compat_parse_query("path=a+b%2Bc&&flag&x=1&x=2&k%2By+z=%zz");
    const std::map<std::string, std::string> expected = {
        {"path", "a b+c"}, {"flag", ""}, {"x", "2"}, {"k+y z", "%zz"}};
    EXPECT_EQ(query, expected);
}

TEST(CompatRules, HeadParsing) {
    // Header names are found by their lower-case form, and values lose the blanks and tabs around
    // them. The query is split off the path and decoded, so "%2Fx" reads as "/x".
    auto parsed = parse_compat_head(
        "PUT /files/v1/content?path=%2Fx HTTP/1.1\r\nX-Telvoro-Account:  one \r\nx-telvoro-account: two\r\n"
        "Range:\tbytes=5-\r\n\r\n");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->method, "PUT");
    EXPECT_EQ(parsed->path, "/files/v1/content");
    EXPECT_EQ(parsed->query.at("path"), "/x");
    EXPECT_EQ(parsed->header("x-telvoro-account"), "two");  // the last of a repeated name
    EXPECT_EQ(parsed->header("range"), "bytes=5-");

    // The closing blank line is left off so that both variants can be built from this text: h0 to
    // h63 are 64 headers and pass, h64 is the 65th and is refused.
    std::string many = "GET /host/v1 HTTP/1.1\r\n";
    for (int i = 0; i < 64; ++i) many += "h" + std::to_string(i) + ": v\r\n";
    EXPECT_TRUE(parse_compat_head(many + "\r\n"));
    EXPECT_EQ(parse_compat_head(many + "h64: v\r\n\r\n").error(), "bad head");

    // In order: no version, a version of HTTP/2, two blanks where one belongs, a header line
    // without a colon, a folded line that starts with a blank, and a method with a character no
    // method name may contain.
    for (const char* bad : {"GET /host/v1\r\n\r\n", "GET /host/v1 HTTP/2\r\n\r\n", "GET  /host/v1 HTTP/1.1\r\n\r\n",
                            "GET /host/v1 HTTP/1.1\r\nno colon\r\n\r\n", "GET /host/v1 HTTP/1.1\r\n folded: x\r\n\r\n",
                            "G(T /host/v1 HTTP/1.1\r\n\r\n"}) {
        EXPECT_FALSE(parse_compat_head(bad)) << bad;
    }
}

// --- over sockets -------------------------------------------------------------

using testing::LoopbackClient;
using testing::slurp;
using testing::TempDir;
using testing::wait_until;

// A port nobody listens on right now (the compatibility port must be named).
std::uint16_t free_port() {
    // The port in the address is zero, so the system picks a free one at bind. getsockname reads
    // it back, in network byte order, and closing the socket lets the host bind that number
    // itself.
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin6_port);
}

struct Reply {
    std::string status;  // the status line
    std::string head;
    std::string body;
};

// The head keeps the CR LF of its last line (head_end + 2), so tests can search for whole header
// lines. A text without a blank line becomes the status as it is, which makes "<still open>" or an
// unanswered close visible in a status comparison.
Reply split_reply(const std::string& text) {
    const auto head_end = text.find("\r\n\r\n");
    if (head_end == std::string::npos) return {text, "", ""};
    return {text.substr(0, text.find("\r\n")), text.substr(0, head_end + 2), text.substr(head_end + 4)};
}

struct Ask {
    Ask(std::string method_in, std::string target_in, std::optional<std::string> credential_in = std::nullopt,
        std::string body_in = "", std::string headers_in = "")
        : method(std::move(method_in)),
          target(std::move(target_in)),
          credential(std::move(credential_in)),
          body(std::move(body_in)),
          headers(std::move(headers_in)) {}

    std::string method;
    std::string target;
    // With none, no account header is sent at all.
    std::optional<std::string> credential;
    std::string body;
    std::string headers;  // further header lines, each ending in CR LF
};

// What the account resolver does when asked: it names alice, returns an error, or throws. The last
// two lead to different replies, 503 and 500.
enum class ResolverMode { Alice, Nobody, Throws };

// Runs a real host thread while the test holds its clock, gate answers, account resolver and
// snapshot. A test calls start() first, then sends requests with ask or get. Each request opens a
// connection of its own and reads until the host closes it, so a connection left open shows up as
// a failed comparison.
class CompatApi : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = dir_ / "home";
        state_ = dir_ / "state";
        fs::create_directories(home_);
        fs::create_directories(state_);
    }
    void TearDown() override {
        // The host calls back into this fixture for the account and the snapshot, so it has to be
        // stopped and joined before the members go away. host_ is empty when a test never got the
        // host started.
        if (host_) host_->stop_and_join();
        host_.reset();
    }

    static GateAnswer member(std::string files_right, bool shell = false) {
        GateAnswer answer = allowed_answer();
        answer.files_right = std::move(files_right);
        answer.shell_allowed = shell;
        return answer;
    }

    // What the stand-in service says of each credential.
    std::map<std::string, Result<GateAnswer>> gate_answers() {
        // Its files right is "off" and the admin's below is "none", yet both should end up with
        // full files; a reply that says otherwise means the privilege was not applied.
        GateAnswer owner = member("off");
        owner.user_id = kOwnerId;
        GateAnswer admin = member("none");
        admin.is_admin = true;
        admin.user_id = "admin-1";
        GateAnswer agentic = admin;
        agentic.purpose = "agentic";
        GateAnswer denied;
        denied.allowed = false;
        // "tvdt_denied" is an answer that says no, "tvdt_unavailable" a check that could not be
        // made. The host must keep the two apart, as only the first counts against the caller's
        // address.
        return {{"tvdt_owner", owner},
                {"tvdt_admin", admin},
                {"tvdt_agentic", agentic},
                {"tvdt_ro", member("ReadOnly")},
                {"tvdt_none", member("none")},
                {"tvdt_shell", member("none", true)},
                {"tvdt_denied", denied},
                {"tvdt_unavailable", fail("device_self 500")}};
    }

    // Starts the host with the compatibility API on and waits for its port; its
    // deadlines pass only when the test moves the clock.
    std::uint16_t start(const char* listen_address = "127.0.0.1") {
        // The checker captures this table by value and so does not reach into the fixture.
        auto answers = gate_answers();
        auto gate = std::make_shared<DeviceGate>(GateSetup{
            .owner_id = kOwnerId,
            .checker = [answers](std::string_view credential) -> Result<GateAnswer> {
                const auto found = answers.find(std::string(credential));
                // A credential missing from the table is a failed check, not a refusal, so a
                // misspelled one in a test leads away from the expected 403.
                return found == answers.end() ? fail("unknown credential") : found->second;
            },
        });
        context_ = std::make_shared<HostContext>(gate);
        context_->clock = clock_;
        context_->listener_port = 0;
        context_->home_dir = home_;

        CompatApiSettings settings;
        settings.port = free_port();
        settings.state_dir = state_;
        settings.files = describe_router_file_host({});
        settings.resolve_account = [this]() -> Result<FileAccount> {
            if (resolver_ == ResolverMode::Throws) throw std::runtime_error("resolver broke");
            if (resolver_ == ResolverMode::Nobody) return fail("nobody signed in");
            return FileAccount{"alice", "", home_.string()};
        };
        settings.snapshot = [this](const fs::path& state_dir) -> Result<Json> {
            EXPECT_EQ(state_dir, state_);
            if (snapshot_fails_) throw std::runtime_error("no snapshot");
            // "cpu" is there for whoever may use the monitor, while "processes" is the part
            // removed for members when the switch says so.
            return Json{{"cpu", {{"cores", 4}}}, {"processes", Json::array({{{"pid", 1}}})}};
        };
        // The context is shared with the host thread, so the API is enabled in it before that
        // thread starts.
        enable_compat_api(*context_, settings);
        EXPECT_TRUE(context_->compat.enabled);
        EXPECT_EQ(context_->compat.port, settings.port);

        auto host = start_host_thread(context_,
                                      testing::with_loop_aside(testing::quick_host_settings(listen_address, home_)));
        if (!host) {
            // A function that returns a value cannot use the ASSERT macros, so the failure is
            // recorded by hand. The port 0 it returns is no address a request could reach.
            ADD_FAILURE() << host.error().message;
            return 0;
        }
        host_.emplace(std::move(*host));
        host_->set_duty(HostDuty::On);
        // The host thread opens the port on its own time after the duty is set; until then the
        // status shows 0, and a request sent now could be refused.
        EXPECT_TRUE(wait_until([&] { return host_->status().compat_port != 0; }));
        port_ = host_->status().compat_port;
        return port_;
    }

    // The length header is written only for a body that is not empty, so a POST without one
    // arrives without any length. When the host does not close the connection, read_to_end yields
    // nothing and the placeholder ends up in the status. A test that needs a false length or an
    // unfinished request has to use LoopbackClient itself.
    Reply ask(const Ask& request, const char* from = nullptr) {
        std::string text = request.method + " " + request.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (request.credential) text += "x-telvoro-account: " + *request.credential + "\r\n";
        if (!request.body.empty()) text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
        text += request.headers + "\r\n" + request.body;
        LoopbackClient client(port_, from);
        client.send(text);
        return split_reply(client.read_to_end().value_or("<still open>"));
    }

    Reply get(const std::string& target, const std::string& credential, const std::string& headers = "") {
        return ask(Ask("GET", target, credential, "", headers));
    }

    // Tests rewrite this file while the host runs and expect the next reply to follow it, so the
    // switches must not be read just once at the start. The stream is a temporary and closes at
    // the end of the statement, so the text is on disk before the next request.
    void write_switches(const std::string& text) { std::ofstream(state_ / "host.json") << text; }

    TempDir temp_{"compat-test"};
    // Initialised from temp_, so the order of these two members matters.
    fs::path dir_ = temp_.path();
    fs::path home_, state_;
    std::shared_ptr<HostContext> context_;
    std::optional<HostHandle> host_;
    std::uint16_t port_ = 0;
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    // Atomic, like the flag below, because the test changes them while the host may be reading
    // them from another thread.
    std::atomic<ResolverMode> resolver_ = ResolverMode::Alice;
    std::atomic<bool> snapshot_fails_ = false;
};

constexpr const char* kRefused = R"({"detail":"this Telvoro account may not use this device","error":"not_allowed"})";

TEST_F(CompatApi, TheGateAdmitsAndRefusedSignInsBlockAnAddress) {
    testing::LogCapture log;
    // Listening on both families, 127.0.0.2 arrives as a LAN-like peer whose
    // refusals count (loopback itself is never blocked).
    start("::");
    const char* peer = "127.0.0.2";
    // A request without a credential is refused like a denied one and is the first refusal counted
    // against this address.
    const Reply none = ask(Ask("GET", "/host/v1"), peer);
    EXPECT_EQ(none.status, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(none.body, kRefused);
    EXPECT_NE(none.head.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(none.head.find("Cache-Control: no-store\r\nConnection: close\r\n"), std::string::npos);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(get("/host/v1", "tvdt_denied").status, "HTTP/1.1 403 Forbidden");  // loopback: not counted
        EXPECT_EQ(ask(Ask("GET", "/host/v1", "tvdt_denied"), peer).body, kRefused) << i;
    }
    // A checker that cannot answer is not the caller's fault: nothing counted.
    const Reply unavailable = ask(Ask("GET", "/host/v1", "tvdt_unavailable"), peer);
    EXPECT_EQ(unavailable.status, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(unavailable.body,
              R"({"detail":"this device cannot check your sign-in right now; try again shortly","error":"gate_unavailable"})");
    // The checker's own error goes to the log, and the caller is given only a general text.
    EXPECT_EQ(log.count("windows host: the account check is not available: device_self 500"), 1u) << log.text();
    EXPECT_EQ(log.count("blocked"), 0u);

    EXPECT_EQ(ask(Ask("GET", "/host/v1", "tvdt_denied"), peer).body, kRefused);  // the tenth
    EXPECT_EQ(log.count("windows host: an address is blocked for 5 min after repeated refused sign-ins"), 1u)
        << log.text();
    // Even the owner's credential gets no reply from here, so the block is applied before the
    // credential matters.
    EXPECT_EQ(ask(Ask("GET", "/host/v1", "tvdt_owner"), peer).status, "");  // closed unanswered
    // The block holds for one address: the same credential is served from 127.0.0.1.
    EXPECT_EQ(get("/host/v1", "tvdt_owner").status, "HTTP/1.1 200 OK");
}

TEST_F(CompatApi, HostAnswerShowsEachCallersRightsAndUnknownRoutesAre404) {
    start();
    // The replies are compared as whole texts, so a new, renamed or reordered key breaks this
    // table. "files" is full, download or null after the caller's right. The port shown is 1177
    // although the test's host listens on one picked at random.
    const std::map<std::string, std::string> bodies = {
        {"tvdt_owner",
         R"({"agent":"1.2.54","files":"full","monitor":true,"os":"windows","port":1177,"shell":false,"shell_enabled":false,"version":1})"},
        {"tvdt_ro",
         R"({"agent":"1.2.54","files":"download","monitor":true,"os":"windows","port":1177,"shell":false,"shell_enabled":false,"version":1})"},
        {"tvdt_none",
         R"({"agent":"1.2.54","files":null,"monitor":true,"os":"windows","port":1177,"shell":false,"shell_enabled":false,"version":1})"},
        {"tvdt_agentic",
         R"({"agent":"1.2.54","files":null,"monitor":false,"os":"windows","port":1177,"shell":false,"shell_enabled":false,"version":1})"},
    };
    for (const auto& [credential, body] : bodies) {
        const Reply reply = get("/host/v1", credential);
        EXPECT_EQ(reply.status, "HTTP/1.1 200 OK") << credential;
        EXPECT_EQ(reply.body, body) << credential;
    }
    write_switches(R"({"shell": true})");
    EXPECT_EQ(get("/host/v1", "tvdt_shell").body,
              R"({"agent":"1.2.54","files":null,"monitor":true,"os":"windows","port":1177,"shell":true,"shell_enabled":true,"version":1})");

    constexpr const char* kNoSuch = R"({"detail":"no such endpoint","error":"not_found"})";
    // Method and path must match exactly: a lower-case "get", a trailing slash and the bare
    // "/files/v1" lead nowhere.
    for (const Ask& request : {Ask("POST", "/host/v1"), Ask("get", "/host/v1"), Ask("GET", "/files/v1"),
                               Ask("GET", "/host/v1/"), Ask("GET", "/agent/sessions"), Ask("DELETE", "/monitor/v1")}) {
        Ask admitted = request;
        // The owner has the widest rights, so a refusal here cannot be a matter of what the caller
        // may do.
        admitted.credential = "tvdt_owner";
        const Reply reply = ask(admitted);
        EXPECT_EQ(reply.status, "HTTP/1.1 404 Not Found") << request.method << " " << request.target;
        EXPECT_EQ(reply.body, kNoSuch);
    }
}

TEST_F(CompatApi, MonitorKeepsProcessesByTheSwitchAndPrivilege) {
    start();
    constexpr const char* kWith = R"({"cpu":{"cores":4},"processes":[{"pid":1}]})";
    constexpr const char* kWithout = R"({"cpu":{"cores":4}})";
    EXPECT_EQ(get("/monitor/v1", "tvdt_none").body, kWith);  // no host.json: members see processes
    // With the switch off, a member's reply loses the whole "processes" key rather than getting an
    // empty list; the admin below still sees it.
    write_switches(R"({"member_processes": false})");
    EXPECT_EQ(get("/monitor/v1", "tvdt_none").body, kWithout);
    EXPECT_EQ(get("/monitor/v1", "tvdt_admin").body, kWith);

    const Reply agentic = get("/monitor/v1", "tvdt_agentic");
    EXPECT_EQ(agentic.status, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(agentic.body, R"({"detail":"monitor","error":"not_allowed"})");

    // A snapshot that throws does not fail the request: the caller gets 200 with a JSON null,
    // which a client has to expect.
    snapshot_fails_ = true;
    const Reply failed = get("/monitor/v1", "tvdt_admin");
    EXPECT_EQ(failed.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(failed.body, "null");
}

TEST_F(CompatApi, ShellNeedsTheUpgradeTheSwitchAndTheRight) {
    start();
    // The mixed case shows that the upgrade value is matched in any case. Rows that send this pass
    // the first check and reach the later ones.
    const std::string upgrade = "Upgrade: WebSocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct Case {
        const char* name;
        const char* switches;  // host.json, none: absent
        std::string credential;
        std::string headers;
        std::string status;
        std::string body;
    };
    // The rows show the order of the checks. A missing upgrade or key gives 400 even while the
    // shell is switched off. Next comes the switch, which answers shell_off even to a caller who
    // holds the right, and then the right itself, which answers not_allowed. A caller who passes
    // all three gets 501 here, as the shell is Windows only.
    const Case cases[] = {
        {"no upgrade", nullptr, "tvdt_admin", "Sec-WebSocket-Key: x\r\n", "HTTP/1.1 400 Bad Request",
         R"({"detail":"this endpoint speaks WebSocket","error":"bad_request"})"},
        {"no key", nullptr, "tvdt_admin", "Upgrade: websocket\r\n", "HTTP/1.1 400 Bad Request",
         R"({"detail":"this endpoint speaks WebSocket","error":"bad_request"})"},
        {"switch off by default", nullptr, "tvdt_admin", upgrade, "HTTP/1.1 403 Forbidden",
         R"({"detail":"the shell is not available for this account","error":"shell_off"})"},
        {"switched off in host.json", R"({"shell": false})", "tvdt_shell", upgrade, "HTTP/1.1 403 Forbidden",
         R"({"detail":"the shell is not available for this account","error":"shell_off"})"},
        {"member without the right", R"({"shell": true})", "tvdt_none", upgrade, "HTTP/1.1 403 Forbidden",
         R"({"detail":"the shell is not available for this account","error":"not_allowed"})"},
        {"member with the right", R"({"shell": true})", "tvdt_shell", upgrade, "HTTP/1.1 501 Not Implemented",
         R"({"detail":"the shell is Windows only","error":"unsupported"})"},
        {"privileged", R"({"shell": true})", "tvdt_admin", upgrade, "HTTP/1.1 501 Not Implemented",
         R"({"detail":"the shell is Windows only","error":"unsupported"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows without switches need the file to be absent; without this they would run with the
        // text of the row before.
        fs::remove(state_ / "host.json");
        if (c.switches) write_switches(c.switches);
        const Reply reply = get("/shell/v1", c.credential, c.headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
}

TEST_F(CompatApi, FileAccessFollowsTheCallersRight) {
    testing::LogCapture log;
    start();
    fs::create_directories(home_ / "docs");
    const std::string docs = "?path=" + (home_ / "docs").string();
    // Greeting needs no files right: the caller is answered and told through "enabled" that files
    // are closed to them, while listing is refused.
    const Reply hello = get("/files/v1/hello", "tvdt_none");
    EXPECT_EQ(hello.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(hello.body, R"({"chmod":true,"enabled":false,"os":"linux","trash":true,"version":1})");
    EXPECT_EQ(get("/files/v1/list" + docs, "tvdt_none").body,
              R"({"detail":"files are not available for this account","error":"not_allowed"})");

    constexpr const char* kDownloadOnly = R"({"detail":"download only","error":"not_allowed"})";
    EXPECT_EQ(get("/files/v1/list" + docs, "tvdt_ro").status, "HTTP/1.1 200 OK");
    // The download-only right goes by the exact path: "/files/v1/list" passes, the same path with
    // a trailing slash does not, and neither does a call that would change something.
    for (const Ask& request : {Ask("GET", "/files/v1/item" + docs), Ask("GET", "/files/v1/list/" + docs),
                               Ask("POST", "/files/v1/mkdir" + docs + "/new")}) {
        Ask as_ro = request;
        as_ro.credential = "tvdt_ro";
        const Reply reply = ask(as_ro);
        EXPECT_EQ(reply.status, "HTTP/1.1 403 Forbidden") << request.target;
        EXPECT_EQ(reply.body, kDownloadOnly);
    }
    // The refusal has to come before the work, so no folder may have appeared.
    EXPECT_FALSE(fs::exists(home_ / "docs/new"));

    // The owner acts as the resolved account; "+" in the query is a blank.
    const Reply made = ask(Ask("POST", "/files/v1/mkdir?path=" + home_.string() + "/a+b%2Bc", "tvdt_owner"));
    EXPECT_EQ(made.status, "HTTP/1.1 200 OK") << made.body;
    EXPECT_TRUE(fs::is_directory(home_ / "a b+c"));
    // The line names both sides: the Telvoro account that asked and the local account it acted as.
    EXPECT_EQ(log.count("windows files: account owner-id as alice mkdir path#"), 1u) << log.text();
    // A JSON body names the path as well; one that is not JSON is refused.
    const Reply by_body = ask(
        Ask("POST", "/files/v1/mkdir", "tvdt_owner", Json{{"path", (home_ / "from-body").string()}}.dump()));
    EXPECT_EQ(by_body.status, "HTTP/1.1 200 OK") << by_body.body;
    EXPECT_TRUE(fs::is_directory(home_ / "from-body"));
    // No path is given in the query either, but the reply has to complain about the body's format
    // and not about a missing path.
    const Reply not_json = ask(Ask("POST", "/files/v1/mkdir", "tvdt_owner", "{not json"));
    EXPECT_EQ(not_json.status, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(not_json.body, R"({"detail":"JSON","error":"bad_request"})");
}

TEST_F(CompatApi, NobodyToActForIsReported) {
    testing::LogCapture log;
    start();
    const std::string list = "/files/v1/list?path=" + home_.string();
    resolver_ = ResolverMode::Nobody;
    const Reply nobody = get(list, "tvdt_owner");
    // Nobody being signed in is reported as a passing state, 503, and the resolver's reason
    // appears only in the log.
    EXPECT_EQ(nobody.status, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(nobody.body, R"({"detail":"nobody to act as on this computer","error":"no_user"})");
    EXPECT_EQ(log.count("windows host: no console user: nobody signed in"), 1u) << log.text();
    // "hello" needs no account.
    EXPECT_EQ(get("/files/v1/hello", "tvdt_owner").status, "HTTP/1.1 200 OK");

    // A resolver that throws must not take the host thread down; the request ends with a 500
    // instead.
    resolver_ = ResolverMode::Throws;
    const Reply broken = get(list, "tvdt_owner");
    EXPECT_EQ(broken.status, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(broken.body, R"({"detail":"user","error":"io"})");
}

TEST_F(CompatApi, UploadThenDownloadWholeAndFromAnOffset) {
    start();
    // Larger than one download chunk, so the file is sent in several.
    std::string data(600000, '\0');
    // The pattern repeats every 23 bytes. No power of two is a multiple of 23, so a chunk of such
    // a size that is lost, doubled or misplaced changes the content and does not go unnoticed.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
    const std::string target = (home_ / "big.bin").string();
    const Reply put = ask(Ask("PUT", "/files/v1/content?offset=0&path=" + target, "tvdt_owner", data));
    EXPECT_EQ(put.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(put.body, R"({"size":600000})");
    const Reply commit = ask(Ask("POST", "/files/v1/commit", "tvdt_owner", Json{{"path", target}}.dump()));
    EXPECT_EQ(commit.body, R"({"ok":true})");
    // Ends the test on a mismatch, since the downloads below are compared with the same data.
    ASSERT_EQ(slurp(target), data);

    const Reply whole = get("/files/v1/content?path=" + target, "tvdt_ro");
    EXPECT_EQ(whole.status, "HTTP/1.1 200 OK");
    EXPECT_NE(whole.head.find("Content-Length: 600000\r\n"), std::string::npos);
    EXPECT_EQ(whole.head.find("Content-Range"), std::string::npos);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 600000 bytes.
    EXPECT_TRUE(whole.body == data);

    // An open range from 599000 covers the last 1000 bytes. Positions count from zero, so the last
    // one in the reply is 599999 while the total is 600000.
    const Reply tail = get("/files/v1/content?path=" + target, "tvdt_ro", "Range: bytes=599000-\r\n");
    EXPECT_EQ(tail.status, "HTTP/1.1 206 Partial Content");
    EXPECT_NE(tail.head.find("Content-Range: bytes 599000-599999/600000\r\n"), std::string::npos) << tail.head;
    EXPECT_TRUE(tail.body == data.substr(599000));

    // Starts past the end of the file. The refusal tells the size, from which a client can work
    // out where to resume.
    const Reply beyond = get("/files/v1/content?path=" + target, "tvdt_ro", "Range: bytes=600001-\r\n");
    EXPECT_EQ(beyond.status, "HTTP/1.1 416 Range Not Satisfiable");
    EXPECT_EQ(beyond.body, R"({"detail":"the file has 600000 bytes","error":"offset"})");
}

TEST_F(CompatApi, BodiesAboveTheLimitAreRefusedBeforeAnyByteIsRead) {
    start();
    const std::string path = "?offset=0&path=" + (home_ / "x.bin").string();
    struct Case {
        std::string method;
        std::string target;
        std::size_t length;
        std::string body;
    };
    // The lengths are one byte over each route's limit: 8388609 is 8 * 1024 * 1024 + 1 and 65537
    // is 64 * 1024 + 1.
    const Case cases[] = {
        {"PUT", "/files/v1/content" + path, 8388609,
         R"({"detail":"at most 8 MB per request","error":"too_large"})"},
        {"POST", "/files/v1/mkdir" + path, 65537, R"({"detail":"body","error":"too_large"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        LoopbackClient client(port_);
        // Written by hand because ask would announce the real length. No body follows, so a host
        // that waited for it would not answer and the reply would read "<still open>".
        client.send(c.method + " " + c.target + " HTTP/1.1\r\nx-telvoro-account: tvdt_owner\r\nContent-Length: " +
                    std::to_string(c.length) + "\r\n\r\n");
        const Reply reply = split_reply(client.read_to_end().value_or("<still open>"));
        EXPECT_EQ(reply.status, "HTTP/1.1 413 Payload Too Large");
        EXPECT_EQ(reply.body, c.body);
    }
    // An upload refused on its length must not leave a partial file behind.
    EXPECT_FALSE(fs::exists(home_ / "x.bin.telpart"));
}

TEST_F(CompatApi, ChunkedBodiesAreRefusedAndEarlyAnswersArrive) {
    start();
    const fs::path target = home_ / "chunked.bin";
    LoopbackClient chunked(port_);
    // The chunks themselves are well formed, so the refusal is about the missing length and not
    // about a broken body.
    ASSERT_TRUE(chunked.send("PUT /files/v1/content?offset=0&path=" + target.string() +
                             " HTTP/1.1\r\nx-telvoro-account: tvdt_owner\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "5\r\nhello\r\n0\r\n\r\n"));
    const Reply refused = split_reply(chunked.read_to_end().value_or("<still open>"));
    EXPECT_EQ(refused.status, "HTTP/1.1 411 Length Required");
    EXPECT_EQ(refused.body, R"({"detail":"length required","error":"bad_request"})");
    EXPECT_FALSE(fs::exists(target.string() + ".telpart"));

    // The whole body follows the head; the answer comes before it is read and
    // must not be lost to a reset when the connection closes, nor may the
    // sending fail.
    LoopbackClient eager(port_);
    const std::string body(8 * 1024 * 1024, 'x');
    EXPECT_TRUE(eager.send("POST /files/v1/mkdir HTTP/1.1\r\nx-telvoro-account: tvdt_owner\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body));
    const Reply early = split_reply(eager.read_to_end().value_or("<still open>"));
    EXPECT_EQ(early.status, "HTTP/1.1 413 Payload Too Large");
    EXPECT_EQ(early.body, R"({"detail":"body","error":"too_large"})");
}

TEST_F(CompatApi, UnreadableRequestsAndBodies) {
    start();
    // Default settings, used here for their deadlines. start() leaves both deadlines at their
    // defaults, so these are the ones the host runs with.
    const CompatApiSettings limits;
    struct Case {
        const char* name;
        std::string sent;
        // Ends the client's sending side while it can still read, so the host sees the request cut
        // short and any answer still arrives.
        bool stop_sending;
        std::optional<std::string> reply;  // none: closed without an answer
        // The deadline the request waits out, moved past on the clock; none:
        // it ends without the clock moving.
        std::optional<std::chrono::milliseconds> deadline;
    };
    // Announces ten bytes, of which the body rows send four, so the host is left waiting for six
    // more.
    const std::string post =
        "POST /files/v1/mkdir HTTP/1.1\r\nx-telvoro-account: tvdt_owner\r\nContent-Length: 10\r\n\r\n";
    // The request line takes 23 bytes with its CR LF and "x-long: " another 8, which is the 31
    // taken off; the head is thus 16384 + 1 bytes and has no end yet. A head cut short or never
    // finished is closed without a word, whereas a body cut short or too slow still gets a 400.
    const Case cases[] = {
        {"head of 16385 bytes", "GET /host/v1 HTTP/1.1\r\nx-long: " + std::string(16385 - 31, 'a'), false,
         R"({"detail":"head too large","error":"bad_request"})", std::nullopt},
        {"bad head", "NOT A REQUEST\r\n\r\n", false, R"({"detail":"bad head","error":"bad_request"})", std::nullopt},
        {"head never finished", "GET /host/v1 HTTP/1.1\r\n", false, std::nullopt, limits.head_deadline},
        {"closed in the head", "GET /host/v1 HTTP/1.1\r\n", true, std::nullopt, std::nullopt},
        {"closed in the body", post + "{\"pa", true, R"({"detail":"closed","error":"bad_request"})", std::nullopt},
        {"body too slow", post + "{\"pa", false, R"({"detail":"body timeout","error":"bad_request"})",
         limits.body_deadline},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackClient client(port_);
        ASSERT_TRUE(client.send(c.sent));
        if (c.stop_sending) client.stop_sending();
        // The host must already be waiting on the deadline when the clock moves. A wait begun
        // after the move would count from the new time and not run out, as nothing advances the
        // clock again.
        if (c.deadline) {
            // The earliest wait is the read's own, which runs from its start.
            ASSERT_TRUE(testing::next_wake_in(*clock_, *c.deadline));
            clock_->advance(*c.deadline);
        }
        const auto text = client.read_to_end();
        ASSERT_TRUE(text) << "still open";
        // An unfinished head gets no bytes at all, not even a status line.
        if (!c.reply) {
            EXPECT_EQ(*text, "");
            continue;
        }
        const Reply reply = split_reply(*text);
        EXPECT_EQ(reply.status, "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(reply.body, *c.reply);
    }
    // Every connection gave its slot back.
    EXPECT_TRUE(wait_until([&] { return context_->peer_limits.open_total() == 0; }));
}

}  // namespace
}  // namespace compat_test
}  // namespace telvoro
