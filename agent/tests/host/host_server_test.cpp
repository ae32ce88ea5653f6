// The host thread in this process, served over real sockets on loopback; the
// gate asks the stand-in service over HTTPS through the real curl.

#include "host/host_thread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "core/layout.h"
#include "fakes/fake_service_process.h"
#include "fakes/host_server_harness.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"
#include "host/fake_clock_host.h"

namespace telvoro {
namespace host_server_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDeviceId = "0f0e0d0c-0b0a-4908-8706-050403020100";
constexpr const char* kUserId = "a1b2c3d4-e5f6-4789-8abc-def012345678";
constexpr const char* kApiKey = "test-api-key";

using testing::FakeServiceProcess;
using testing::LoopbackClient;
using testing::next_wake_in;
using testing::put;
using testing::TempDir;
using testing::wait_until;

// Without a credential the header is left out altogether rather than sent empty. The default path
// has no endpoint behind it, so a 404 shows that the request got past the gate.
std::string request_with(std::optional<std::string> credential, std::string path = "/agent/devices/local/sessions") {
    std::string text = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (credential) text += "x-telvoro-account: " + *credential + "\r\n";
    return text + "\r\n";
}

// Reads until the server closes. A connection that is not closed yields "<still open>", which
// keeps it apart from "", a connection closed without an answer. `from` is the client's source
// address; null leaves the choice to the client.
std::string round_trip(std::uint16_t port, const std::string& request, const char* from = nullptr) {
    LoopbackClient client(port, from);
    client.send(request);
    return client.read_to_end().value_or("<still open>");
}

// With no line end in the answer, find gives npos and the whole text comes back, so "<still open>"
// shows up in the failed comparison.
std::string status_line(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

// Skips the four bytes of the blank line that ends the head. An answer without one gives "", the
// same as an empty body.
std::string body_of(const std::string& answer) {
    const auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

// True once the host loop waits for its next tick; in the tests that use it,
// its timer is the only wait on the clock.
bool loop_waits(const FakeClock& clock) {
    // A wake at or before now belongs to a tick that is due but not yet run, so only one strictly
    // ahead means the loop has gone back to waiting.
    return wait_until([&] {
        const auto next = clock.next_wake();
        return next && *next > clock.now();
    });
}

// Once the loop waits, moves the clock by `by` (no less than the loop's
// longest sleep) and waits until the loop has run the tick that came due and
// waits again.
bool run_tick(FakeClock& clock, std::chrono::milliseconds by) {
    // The first wait matters: a clock moved before the loop has set its timer would have that
    // timer counted from the new time, and no tick would come due. If `by` were shorter than the
    // sleep, the old wake would still lie ahead and the second wait would pass with no tick run.
    if (!loop_waits(clock)) return false;
    clock.advance(by);
    return loop_waits(clock);
}

class HostServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        temp_.emplace("host-server-test");
        dir_ = temp_->path();
        const RsaPrivateKey key(EVP_RSA_gen(2048), EVP_PKEY_free);
        ASSERT_TRUE(key);
        layout_.identity_dir = dir_ / "identity";
        layout_.properties_file = dir_ / "telvoro.properties";
        layout_.state_dir = dir_ / "state";
        fs::create_directories(layout_.identity_dir / "cloudcerts");
        put(layout_.identity_dir / "deviceuuid.txt", std::string(kDeviceId) + "\n");
        put(layout_.identity_dir / "useruuid.txt", std::string(kUserId) + "\n");
        // An ASSERT inside a helper only leaves the helper; the wrapper makes its failure end the
        // set-up here too.
        ASSERT_NO_FATAL_FAILURE(
            testing::write_key_pem(key.get(), layout_.identity_dir / "cloudcerts/UserCert.key", false));

        ASSERT_NO_FATAL_FAILURE(
            fake_.start(dir_, key.get(), {.device_id = kDeviceId, .user_id = kUserId, .api_key = kApiKey}));
        const int port = fake_.port();
        ASSERT_GT(port, 0) << "the stand-in service did not start";
        // Written only now because the port is not known until the service has started.
        put(layout_.properties_file, "ostrelinApiUrl=https://127.0.0.1:" + std::to_string(port) +
                                         "/api\nostrelinPublicAuthKey=" + kApiKey + "\n");
        // Cleared so that the result does not depend on what the environment of the test run
        // happens to set.
        for (const char* name : {"TELVORO_AGENT_TICKET_ONLY", "TELVORO_AGENTIC_VARNET_ONLY"}) ::unsetenv(name);
        // Stays last: a failed ASSERT above returns early and leaves this false, and SetUp then
        // skips the tests instead of running them against half a set-up.
        ready_ = true;
    }

    static void TearDownTestSuite() {
        // Stopped before the directory it was started on is let go.
        fake_.stop();
        temp_.reset();
    }

    void SetUp() override {
        if (!ready_) GTEST_SKIP() << "no stand-in service";
    }

    // The service's gate answers every credential with `answer`.
    static void gate_answers(int status, const Json& answer) {
        // Replaces the scenario file while the service runs, so a test can change the answer
        // between two requests. The answer holds until the next call, even into a later test.
        put(dir_ / "scenario.json", Json{{"gate", {{"status", status}, {"json", answer}}}}.dump());
    }

    static HostSettings fast_settings(const char* address = "127.0.0.1") {
        return testing::quick_host_settings(address, dir_ / "home");
    }

    // Port 0 lets the system pick a free one; the real port is read from the host's status once it
    // listens. Tests put their clock, limits and session callbacks into the context before they
    // start the host.
    std::shared_ptr<HostContext> new_context() {
        auto context = new_unattended_host_context(layout_, dir_ / "home", kUserId);
        context->listener_port = 0;
        return context;
    }

    // Starts the host with the duty On and waits until it listens.
    HostHandle start_listening(const std::shared_ptr<HostContext>& context, HostSettings settings) {
        auto handle = start_host_thread(context, std::move(settings));
        // EXPECT, since the ASSERT macros can only be used in functions that return void.
        EXPECT_TRUE(handle) << handle.error().message;
        handle->set_duty(HostDuty::On);
        EXPECT_TRUE(wait_until([&] { return handle->status().listening; }));
        return std::move(*handle);
    }

    // Static because the suite's set-up is static and googletest builds a new fixture object for
    // each test.
    static inline std::optional<TempDir> temp_;
    static inline fs::path dir_;
    static inline InstallLayout layout_;
    static inline FakeServiceProcess fake_;
    static inline bool ready_ = false;
};

TEST_F(HostServer, TheGateDecidesEveryRequest) {
    testing::LogCapture log;
    auto context = new_context();
    auto host = start_listening(context, fast_settings());
    const std::uint16_t port = host.status().port;
    ASSERT_NE(port, 0);

    struct Case {
        const char* name;
        int gate_status;
        Json gate_answer;
        std::optional<std::string> credential;
        std::string status;
        std::string body;
    };
    // The cases that send a credential use different ones, so an answer kept for one case cannot
    // decide another. In the case without a credential the service would say yes; the 403 shows
    // that its answer is not what counts there.
    const Case cases[] = {
        {"allowed", 200, {{"allowed", true}, {"agentic", "full"}, {"user_id", kUserId}}, "tvdt_allowed",
         "HTTP/1.1 404 Not Found", R"({"error":"AGENT-NOT-FOUND","message":"no such endpoint"})"},
        {"denied", 200, {{"allowed", false}, {"reason", "not_a_member"}}, "tvdt_denied", "HTTP/1.1 403 Forbidden",
         R"x({"error":"AGENT-UNAUTHORISED","message":"this account may not use Vezoraz lumo on this device (not_a_member)"})x"},
        {"no credential", 200, {{"allowed", true}}, std::nullopt, "HTTP/1.1 403 Forbidden",
         R"({"error":"AGENT-UNAUTHORISED","message":"no Telvoro sign-in sent"})"},
        {"service fails", 500, {{"error", "boom"}}, "tvdt_unanswered", "HTTP/1.1 503 Service Unavailable",
         R"({"error":"AGENT-GATE-UNAVAILABLE","message":"this device cannot check your sign-in right now; try again shortly"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gate_answers(c.gate_status, c.gate_answer);
        const std::string answer = round_trip(port, request_with(c.credential));
        EXPECT_EQ(status_line(answer), c.status) << answer;
        EXPECT_EQ(body_of(answer), c.body);
    }
    // Two refusals, the denied caller and the one without a credential. The failing service is not
    // counted as a refusal: it has its own line and a 503.
    EXPECT_EQ(log.count("agentic lumo: refused a caller (AGENT-UNAUTHORISED)"), 2u) << log.text();
    EXPECT_EQ(log.count("agentic lumo: the account check is not available: device_self 500"), 1u);

    // An unreadable request is answered 400 with the reader's text before any gate check.
    const std::string bad = round_trip(port, "NOT A REQUEST\r\n\r\n");
    EXPECT_EQ(status_line(bad), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(body_of(bad), R"({"error":"AGENT-BAD-REQUEST","message":"bad head"})");
    // Every connection gave its slot back.
    EXPECT_TRUE(wait_until([&] { return context->peer_limits.open_total() == 0; }));
}

TEST_F(HostServer, TenRefusedSignInsBlockTheAddressAtItsNextConnection) {
    testing::LogCapture log;
    auto context = new_context();
    // Listening on both families, a connection from 127.0.0.2 arrives as
    // ::ffff:127.0.0.2, which is counted like a LAN peer (loopback is exempt).
    auto host = start_listening(context, fast_settings("::"));
    const std::uint16_t port = host.status().port;
    // No reason is given; the refusal alone is what counts towards the block.
    gate_answers(200, {{"allowed", false}});

    // Each round trip is a connection of its own. The tenth refusal sets the block but is still
    // answered with 403; only the eleventh connection meets it.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(status_line(round_trip(port, request_with("tvdt_refused"), "127.0.0.2")), "HTTP/1.1 403 Forbidden") << i;
    }
    EXPECT_EQ(log.count("agentic lumo: ::ffff:127.0.0.2 blocked for 300 s after repeated refused sign-ins"), 1u)
        << log.text();
    EXPECT_EQ(round_trip(port, request_with("tvdt_refused"), "127.0.0.2"), "");  // closed unanswered
    EXPECT_EQ(log.count("agentic lumo host: refusing connections (Blocked; at most 64, 16 per address)"), 1u);

    // Loopback itself is never blocked.
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(status_line(round_trip(port, request_with("tvdt_refused"))), "HTTP/1.1 403 Forbidden") << i;
    }
}

// The clock moves only when the test moves it, so the deadline is checked to the millisecond and
// the quick requests take none of the slow client's time.
TEST_F(HostServer, ASlowClientIsClosedAtTheDeadlineWhileOthersAreServed) {
    testing::LogCapture log;
    auto context = new_context();
    auto clock = std::make_shared<FakeClock>();
    context->clock = clock;
    context->read.deadline = 1500ms;
    auto host = start_listening(context, testing::with_loop_aside(fast_settings()));
    const std::uint16_t port = host.status().port;
    gate_answers(200, {{"allowed", true}, {"agentic", "full"}});

    LoopbackClient slow(port);
    const std::string request = request_with("tvdt_slow");
    // A single byte, so the head is unfinished and the read goes on waiting.
    ASSERT_TRUE(slow.send(request.substr(0, 1)));
    const MonoTime deadline = clock->now() + 1500ms;
    ASSERT_TRUE(next_wake_in(*clock, 1500ms));  // its read's deadline, from its start

    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(status_line(round_trip(port, request_with("tvdt_quick"))), "HTTP/1.1 404 Not Found") << i;
    }
    // The quick ones gave their slots back; the slow one still holds its own.
    EXPECT_TRUE(wait_until([&] { return context->peer_limits.open_total() == 1; }));

    // Bytes that trickle in do not move the deadline.
    for (std::size_t i = 1; i < 8; ++i) {
        // Seven more bytes at 200 ms each bring the clock to 1400 ms of the 1500 ms allowed.
        ASSERT_TRUE(slow.send(request.substr(i, 1)));
        clock->advance(200ms);
    }
    // A deadline counted from the last byte would lie later by now.
    EXPECT_EQ(clock->next_wake(), deadline);
    EXPECT_EQ(context->peer_limits.open_total(), 1u);
    // 1400 + 100 ms reaches the deadline exactly.
    clock->advance(100ms);
    const auto answer = slow.read_to_end();
    ASSERT_TRUE(answer) << "the slow client was not closed";
    EXPECT_EQ(*answer, "");  // no answer at all
    EXPECT_TRUE(wait_until([&] { return context->peer_limits.open_total() == 0; }));
}

// The deadline on the system's clock, which every host runs on outside tests.
TEST_F(HostServer, OnTheSystemsClockAnUnfinishedRequestIsClosedAtTheDeadline) {
    testing::LogCapture log;
    auto context = new_context();
    context->read.deadline = 300ms;
    auto host = start_listening(context, fast_settings());
    LoopbackClient slow(host.status().port);
    // The request line without the blank line that ends a head, so the request never becomes
    // complete.
    ASSERT_TRUE(slow.send("GET /agent/devices/local/sessions HTTP/1.1\r\n"));
    // The 30 s only bound the test. A connection still open gives no value, which does not equal
    // "", so only a close without an answer passes.
    EXPECT_EQ(slow.read_to_end(30s), "");
}

TEST_F(HostServer, TheDutyOpensAndClosesTheListenerAndEndsAppSessionsWhenOff) {
    testing::LogCapture log;
    auto context = new_context();
    // The callbacks run on the host's threads while the test reads the counters, hence atomics;
    // the thread ids are guarded by the mutex.
    std::atomic<int> ended_calls = 0;
    std::atomic<int> reconciles = 0;
    std::atomic<int> prunes = 0;
    std::mutex threads_mutex;
    std::set<std::thread::id> reconcile_threads;
    std::thread::id loop_thread;
    context->sessions.end_agent_held_sessions = [&] {
        ++ended_calls;
        // The count that the "ended 1 agent-held session(s)" line reports further down.
        return std::size_t{1};
    };
    context->sessions.reconcile_held_sessions = [&] {
        std::lock_guard lock(threads_mutex);
        reconcile_threads.insert(std::this_thread::get_id());
        ++reconciles;
    };
    context->sessions.prune_session_records = [&](std::int64_t) {
        std::lock_guard lock(threads_mutex);
        loop_thread = std::this_thread::get_id();
        ++prunes;
    };
    auto clock = std::make_shared<FakeClock>();
    context->clock = clock;
    HostSettings settings = fast_settings();
    settings.refresh_every = 50ms;

    // The first tick comes at once; a refresh only once refresh_every has passed.
    auto handle = start_host_thread(context, settings);
    ASSERT_TRUE(handle) << handle.error().message;
    // The prune serves as the sign that the first tick has run.
    ASSERT_TRUE(wait_until([&] { return prunes == 1; }));
    EXPECT_EQ(reconciles, 0);
    ASSERT_TRUE(run_tick(*clock, 100ms));
    EXPECT_EQ(reconciles, 1);
    EXPECT_FALSE(handle->status().listening);  // nothing opens before the duty says On
    // This Off comes before anything was opened. The check further down that no sessions were
    // ended covers it as well.
    handle->set_duty(HostDuty::Off);
    handle->set_duty(HostDuty::On);
    ASSERT_TRUE(wait_until([&] { return handle->status().listening; }));
    EXPECT_EQ(log.count("agentic lumo host listening on 127.0.0.1:"), 1u) << log.text();

    // HelloOnly closes the listener as Off does but leaves the agent-held sessions alone, which is
    // why ended_calls is still 0 below.
    handle->set_duty(HostDuty::HelloOnly);
    ASSERT_TRUE(wait_until([&] { return !handle->status().listening; }));
    EXPECT_EQ(log.count("agentic lumo host closed (host duty HelloOnly)"), 1u);
    handle->set_duty(HostDuty::Keep);  // leaves HelloOnly in place
    ASSERT_TRUE(run_tick(*clock, 100ms));
    EXPECT_FALSE(handle->status().listening);
    EXPECT_EQ(ended_calls, 0);

    handle->set_duty(HostDuty::On);  // reopens at once: the clock does not move
    ASSERT_TRUE(wait_until([&] { return handle->status().listening; }));
    handle->set_duty(HostDuty::Off);
    ASSERT_TRUE(wait_until([&] { return ended_calls == 1; }));
    EXPECT_EQ(log.count("agentic lumo host closed (host duty Off)"), 1u);
    EXPECT_EQ(log.count("agentic lumo: host duty off - ended 1 agent-held session(s)"), 1u);
    ASSERT_TRUE(run_tick(*clock, 100ms));
    EXPECT_EQ(ended_calls, 1);  // once per change to Off

    // The clock moved three times by 100 ms, each time past the 50 ms of refresh_every. The duty
    // changes in between were acted on with the clock standing still and added no refresh.
    EXPECT_EQ(reconciles, 3);  // one per tick past refresh_every
    {
        std::lock_guard lock(threads_mutex);
        EXPECT_FALSE(reconcile_threads.contains(loop_thread));  // the blocking pool does it
    }
    // Done at the first tick and not again within the 300 ms the clock has moved since.
    EXPECT_EQ(prunes, 1);
    handle->stop_and_join();
    EXPECT_FALSE(handle->status().listening);
}

TEST_F(HostServer, ATakenPortIsReportedOnceAndRetriedUntilItIsFree) {
    testing::LogCapture log;
    // Hold a port with a plain listening socket.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the bind asks for port 0 and the system picks a free one; getsockname then tells
    // which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t port = ntohs(address.sin_port);

    auto context = new_context();
    auto clock = std::make_shared<FakeClock>();
    context->clock = clock;
    // A fixed port this time, the one held above, so that the host's bind must fail.
    context->listener_port = port;
    const HostSettings settings = fast_settings();
    auto handle = start_host_thread(context, settings);
    ASSERT_TRUE(handle);
    handle->set_duty(HostDuty::On);
    const std::string warning = fmt::format(
        "agentic lumo host: port {} cannot be opened (address in use); retrying every minute", port);
    ASSERT_TRUE(wait_until([&] { return log.count(warning) == 1; })) << log.text();
    // Each step is a whole retry period, so the host tries three more times and must not repeat
    // the warning.
    for (int retry = 0; retry < 3; ++retry) ASSERT_TRUE(run_tick(*clock, settings.bind_retry)) << retry;
    EXPECT_EQ(log.count(warning), 1u) << log.text();
    EXPECT_FALSE(handle->status().listening);

    // Freed, the port is taken at the next retry, not before.
    ::close(holder);
    // Two halves make one period: after the first the port is free but no retry is due, and the
    // second brings the retry that opens it.
    ASSERT_TRUE(run_tick(*clock, settings.bind_retry / 2));
    EXPECT_FALSE(handle->status().listening);
    ASSERT_TRUE(run_tick(*clock, settings.bind_retry / 2));
    EXPECT_TRUE(handle->status().listening);
    EXPECT_EQ(handle->status().port, port);
    EXPECT_EQ(log.count(fmt::format("agentic lumo host listening on 127.0.0.1:{} ", port)), 1u);
}

TEST_F(HostServer, TheToolSurveyReportsChangesOnly) {
    testing::LogCapture log;
    const fs::path tools = dir_ / "tools";
    fs::create_directories(tools);
    auto context = new_context();
    // Replaces the search directories with one empty directory, so tools installed on the machine
    // that runs the test are not found.
    set_cli_search_dirs(*context, ToolSearchDirs{{tools}, {}});
    auto clock = std::make_shared<FakeClock>();
    context->clock = clock;
    HostSettings settings = fast_settings();
    settings.survey_every = 50ms;
    auto handle = start_host_thread(context, settings);
    ASSERT_TRUE(handle);

    const std::string none =
        "agentic lumo: CLIs for this service user: none - the helloAck does not offer Vezoraz lumo";
    ASSERT_TRUE(wait_until([&] { return log.count(none) == 1; })) << log.text();
    // Three more surveys with the same result. The count after them looks for the part that
    // reports of any content share, so a second report would be noticed whatever it listed.
    for (int survey = 0; survey < 3; ++survey) ASSERT_TRUE(run_tick(*clock, settings.survey_every)) << survey;
    EXPECT_EQ(log.count("CLIs for this service user"), 1u);
    EXPECT_FALSE(handle->status().clis_found);

    for (const char* tool : {"gemini", "claude"}) {
        put(tools / tool, "#!/bin/sh\n");
        // A survey looks for programs, so the files are given the execute bit along with the
        // owner's other rights.
        fs::permissions(tools / tool, fs::perms::owner_all);
    }
    ASSERT_TRUE(run_tick(*clock, settings.survey_every));
    EXPECT_TRUE(handle->status().clis_found);
    // The line end in the searched text makes sure nothing follows gemini. The names come in
    // alphabetical order although gemini was created first.
    EXPECT_EQ(log.count("agentic lumo: CLIs for this service user: claude, gemini\n"), 1u) << log.text();
    // Joined before the directory goes, so no survey can run while it is being removed.
    handle->stop_and_join();
    fs::remove_all(tools);
}

}  // namespace host_server_test
}  // namespace telvoro
