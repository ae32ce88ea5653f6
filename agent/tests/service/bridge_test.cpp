// The whole bridge thread against the stand-in service (fakes/fake_service.py)
// with a stand-in run loop that applies its events through the real
// connection state machine. The bridge keeps a test clock: its limits pass only
// when a test moves that clock, once it has seen the bridge arm the timer.

#include "service/bridge.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/clock.h"
#include "core/log.h"
#include "core/options.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"
#include "fakes/tls_test_certs.h"
#include "fakes/wait_until.h"
#include "platform/process.h"
#include "service/agent_push.h"
#include "service/bridge_runtime.h"
#include "service/refusal.h"

namespace telvoro {
namespace bridge_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Kind = ConnectionStateKind;
using Reason = ConnectionReason;
using testing::LogCapture;
using testing::slurp;
using testing::TempDir;
using testing::wait_until;

const std::string kDevice = "0f0e0d0c-0b0a-4908-8706-050403020100";
const std::string kUser = "a1b2c3d4-e5f6-4789-8abc-def012345678";
const std::string kApiKey = "test-public-api-key";

// Moves on by one character after a hit, so overlapping matches count: "aa" occurs twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Sets a variable for one scope, or removes it when the value is null, and then puts the former
// state back. Instances can nest: the fixture sets the insecure switch to "1", and a test that
// removes it hands back "1" at its end. The environment belongs to the whole process, so create
// one before starting threads that depend on it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied into a string, because the pointer from getenv may no longer be valid after
        // setenv.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Kept as a pointer, so the name must outlive the object; the uses here pass string literals.
    const char* name_;
    // Empty when the variable was not set before, which tells the destructor to remove it instead
    // of restoring a value.
    std::optional<std::string> old_;
};

// Applies events with the real state machine and publishes the view with each stamp.
class RunLoopStandIn {
public:
    // The starting kind and reason go into both the published view and the state machine, so the
    // two agree before the first event. The thread starts last, once the link and the state are
    // ready for it.
    explicit RunLoopStandIn(Kind kind = Kind::Registering, Reason reason = Reason::Start)
        : writer_(ConnectionView{std::nullopt, 0, kind, reason, false}) {
        state_.state = kind;
        state_.reason = reason;
        auto [sender, receiver] = make_channel<LoopMessage>();
        link = BridgeLink{sender, writer_.reader(), std::make_shared<std::atomic<std::uint64_t>>(0)};
        thread_ = std::jthread([this, receiver = std::move(receiver)](std::stop_token stop) mutable {
            // Ends on an empty receive or on a stop request. The stop flag is looked at only after
            // a message has arrived, so a blocked receive needs a message to notice it.
            for (auto message = receiver.receive(); message && !stop.stop_requested(); message = receiver.receive()) {
                handle(*message);
            }
        });
    }
    // The order matters: with the stop requested first, the tick is certain to find the flag set.
    // Sent earlier, the tick could be handled as usual, and the thread would block in receive
    // again while join waits for it.
    ~RunLoopStandIn() {
        thread_.request_stop();
        (void)link.sender.send(BridgeTick{});  // wakes the receive to see the stop
        thread_.join();
    }

    // Tells the bridge to stop through the view. The loop thread itself goes on, so events the
    // bridge sends while it ends are still received and recorded.
    void stop() {
        writer_.update([](ConnectionView& view) { view.stopping = true; });
    }

    // The causes of the events and the other messages, in arrival order.
    std::vector<std::string> seen() const {
        // Returns a copy made under the lock, so callers can search it while the loop thread
        // appends.
        std::lock_guard lock(mutex_);
        return seen_;
    }
    bool saw(const std::string& entry) const {
        auto all = seen();
        return std::find(all.begin(), all.end(), entry) != all.end();
    }
    std::size_t count(const std::string& entry) const {
        auto all = seen();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), entry));
    }
    ConnectionView view() const { return writer_.current().value; }

    BridgeLink link;

private:
    // Runs on the loop thread. The view is published before the entry is recorded, so a test that
    // has seen "registered" can check the view at once and find it already updated.
    void handle(const LoopMessage& message) {
        std::string entry;
        if (const auto* stamped = std::get_if<StampedEvent>(&message)) {
            entry = std::string(connection_event_cause(stamped->event));
            if (const auto* refusal = std::get_if<BridgeRefusal>(&stamped->event.value)) {
                // Gives entries such as "failed Replaced", so a test can wait for one particular
                // refusal and not just for a failure.
                entry += " " + describe_refusal(*refusal);
            }
            advance_connection_state(state_, stamped->event, 1'700'000'000);
            writer_.update([&](ConnectionView& view) {
                view.kind = state_.state;
                view.reason = state_.reason;
                view.retry_after = state_.retry_hint;
                // Keeps the stamp from going back: with 5 published, an event stamped 3 leaves it
                // at 5.
                view.stamp = std::max(view.stamp, stamped->stamp);
            });
        } else if (const auto* session = std::get_if<SessionChanged>(&message)) {
            // A change that carries no key is recorded as "session none", which marks a dropped
            // session.
            entry = "session " + session->session_key.value_or("none");
        } else if (const auto* note = std::get_if<PresenceNote>(&message)) {
            entry = fmt::format("presence {}", note->kind);
        } else {
            entry = "tick";
        }
        // Guards only the list. The state machine needs no lock, since no other thread touches it
        // after the constructor.
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(entry));
    }

    ConnectionState state_;
    WatchWriter<ConnectionView> writer_;
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
    std::jthread thread_;
};

// Gives the bridge fixed answers and notes the calls that tests look for. The bridge calls it from
// its own side while the test thread reads the list, hence the mutex.
class RecordingHandler final : public BridgeEventHandler {
public:
    CapabilitySnapshot capability_snapshot() override {
        // The test of the hello frame expects these values on the wire: 2 sessions, port 1177 and
        // screen port 5900. Change them together.
        return CapabilitySnapshot{true, 2, 1177, true, 5900, false, ScreenState::Available};
    }
    // Port 22 counts as open without a real probe, so the helloProbe test does not depend on the
    // machine.
    bool probe_local_port(std::uint16_t port) override { return port == 22; }
    WakeAnswer carry_out_wake(const Wake& wake, const TaskContext&) override {
        note("wake " + wake.request_id);
        // Fails on purpose. The text comes back as the status "failed:nope" and in the log line
        // "wake r1 failed: nope".
        return std::unexpected(std::string("nope"));
    }
    bool start_lumoout(const LumoOutRequest&, const TaskContext&) override { return false; }
    // Periodic: each liveness check the session passed.
    void lumolink_changed(LumoLinkCause cause, const BridgeContext&, const BridgeSession&) override {
        // The cause is noted by its integer value, so tests must build the expected entry from the
        // same enum or number.
        note(fmt::format("lumolink {}", static_cast<int>(cause)));
    }
    WakeAnswer start_join_wake(const Wake& wake, const TaskContext& task) override {
        return carry_out_wake(wake, task);
    }
    bool on_join_withdrawn(const std::string&) override { return false; }
    void control_automation(const AutomationControl& control) override {
        if (std::holds_alternative<AutomationSync>(control)) note("automation sync");
    }

    bool saw(const std::string& call) const { return count(call) > 0; }
    std::size_t count(const std::string& call) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
    }

private:
    void note(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Lets a test change what the next reload returns while the bridge runs. A stored error wins over
// a stored context.
class ScriptedReloader final : public ConfigReloader {
public:
    std::expected<BridgeContext, ReloadError> reload_device_context() override {
        std::lock_guard lock(mutex_);
        // Counted before the outcome is chosen, so refused reloads count too; the retry test
        // relies on that.
        ++calls_;
        if (error_) return std::unexpected(*error_);
        return context_;
    }
    void answer(BridgeContext context) {
        std::lock_guard lock(mutex_);
        context_ = std::move(context);
        // Without this an earlier refusal would go on hiding the new context.
        error_.reset();
    }
    void refuse(ReloadError error) {
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    BridgeContext context_;
    std::optional<ReloadError> error_;
    int calls_ = 0;
};

struct DeviceKey {
    std::shared_ptr<EVP_PKEY> key{EVP_RSA_gen(2048), EVP_PKEY_free};
};

const DeviceKey& device_key() {
    static DeviceKey key;
    return key;
}

// The callback reports success as 1, as the OpenSSL write functions do. A failed ASSERT returns
// from this helper only, so the caller continues with the test marked as failed. BIO_free closes
// the file, so a later reader finds it complete.
void write_pem(const std::filesystem::path& path, const std::function<int(BIO*)>& write) {
    BIO* bio = BIO_new_file(path.c_str(), "w");
    ASSERT_NE(bio, nullptr);
    ASSERT_EQ(write(bio), 1);
    BIO_free(bio);
}

// The stand-in service as a child process on a loopback port.
class FakeService {
public:
    // Keeps a reference to the directory, so the TempDir must be declared before the service and
    // outlive it. The constructor returns once the child has printed its port, so a test can use
    // the address at once.
    FakeService(const TempDir& dir, bool tls) : dir_(dir) {
        write_pem(dir.path() / "device_pub.pem",
                  [](BIO* bio) { return PEM_write_bio_PUBKEY(bio, device_key().key.get()); });
        std::vector<std::string> args = {
            std::string(TELVORO_TEST_FAKES_DIR) + "/fake_service.py",
            "--public-key", (dir.path() / "device_pub.pem").string(),
            "--api-key", kApiKey, "--device-id", kDevice, "--user-id", kUser,
            "--scenario", scenario_path().string(), "--log", log_path().string(), "--stop-with-stdin"};
        if (tls) {
            const auto& pki = testing::test_pki();
            write_pem(dir.path() / "server.pem", [&](BIO* bio) { return PEM_write_bio_X509(bio, pki.localhost.cert.get()); });
            write_pem(dir.path() / "server.key", [&](BIO* bio) {
                return PEM_write_bio_PrivateKey(bio, pki.localhost.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
            });
            for (const char* part : {"--cert", "server.pem", "--key", "server.key"}) {
                // Flags pass unchanged and file names become paths in the directory: "--cert"
                // stays, "server.pem" gets the directory in front.
                args.push_back(part[0] == '-' ? part : (dir.path() / part).string());
            }
        }
        // Written before the launch, so the scenario file exists when the child starts.
        scenario(Json::object());
        SpawnOptions options;
        options.program = "/usr/bin/python3";
        options.args = args;
        // Keeps Python from writing bytecode files next to the script in the source tree.
        options.set_env["PYTHONDONTWRITEBYTECODE"] = "1";
        options.in = StreamPipe{};  // held open until the child is stopped
        options.out = StreamPipe{};
        auto child = spawn_process(options);
        // A constructor cannot use the fatal gtest assertions, which need to return, so failures
        // are thrown.
        if (!child) throw std::runtime_error(child.error().message);
        child_ = std::move(*child);
        port_ = read_port();
    }
    // Allows the child up to 5 s to end after SIGTERM.
    ~FakeService() { (void)child_.stop(SIGTERM, 5000ms); }

    std::string base(const std::string& scheme = "http") const {
        return fmt::format("{}://127.0.0.1:{}", scheme, port_);
    }
    // Replaces the whole scenario, so answers set earlier are gone. The stream is a temporary and
    // closes at the end of the statement, so the text is on disk before the next request goes out.
    // It can be called while the service is running.
    void scenario(const Json& value) const { std::ofstream(scenario_path()) << value.dump(); }

    // Reads the file anew on each call, so it can be polled inside wait_until.
    std::vector<Json> log() const {
        std::vector<Json> out;
        std::istringstream lines(slurp(log_path()));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) out.push_back(Json::parse(line));
        }
        return out;
    }
    // Entries without a path, such as the socket events, are skipped. The query is logged apart
    // from the path, so "/bridge/deviceControl" matches although the URL ends in "closecodes=1".
    std::vector<Json> requests(const std::string& path_end) const {
        std::vector<Json> out;
        for (auto& entry : log()) {
            if (entry.contains("path") && entry["path"].get<std::string>().ends_with(path_end)) out.push_back(entry);
        }
        return out;
    }
    // Texts the agent sent on any deviceControl socket, in order.
    std::vector<std::string> frames() const {
        std::vector<std::string> out;
        for (auto& entry : log()) {
            if (entry.value("ws", "") == "received" && entry.contains("text")) out.push_back(entry["text"]);
        }
        return out;
    }
    std::vector<Json> frames_of_type(const std::string& type) const {
        std::vector<Json> out;
        for (const auto& text : frames()) {
            // Parsing runs without exceptions: a frame that is not JSON gives a discarded value,
            // which is not an object and is skipped.
            auto message = Json::parse(text, nullptr, false);
            if (message.is_object() && message.value("type", "") == type) out.push_back(message);
        }
        return out;
    }
    std::vector<int> close_codes() const {
        std::vector<int> out;
        for (auto& entry : log()) {
            // A socket that closed without a code is reported as 0, so it stays visible in the
            // list.
            if (entry.value("ws", "") == "closed") out.push_back(entry["code"].is_null() ? 0 : entry["code"].get<int>());
        }
        return out;
    }

private:
    std::filesystem::path scenario_path() const { return dir_.path() / "scenario.json"; }
    std::filesystem::path log_path() const { return dir_.path() / "requests.jsonl"; }

    // Reads the first line, "PORT " and a number, one byte at a time up to the newline. The limit
    // of 20 s applies to each byte. A child that exits early makes read return 0, which ends in
    // the same exception, with the text received so far.
    std::uint16_t read_port() {
        std::string line;
        char c = 0;
        pollfd waiting{child_.stdout_fd(), POLLIN, 0};
        while (line.find('\n') == std::string::npos) {
            if (::poll(&waiting, 1, 20'000) != 1 || ::read(child_.stdout_fd(), &c, 1) != 1) {
                throw std::runtime_error("the stand-in service did not start: " + line);
            }
            line += c;
        }
        if (!line.starts_with("PORT ")) throw std::runtime_error("the stand-in service said: " + line);
        return static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    }

    const TempDir& dir_;
    Child child_;
    std::uint16_t port_ = 0;
};

class BridgeTest : public ::testing::Test {
protected:
    // A failed ASSERT leaves the test before stops(), with the bridge still running. It must be
    // joined here, while the loop and the handler it uses still exist.
    ~BridgeTest() override {
        if (bridge_.joinable()) {
            loop_->stop();
            bridge_.join();
        }
    }

    // The real periods on the test clock, with a back-off of exactly 1 s (no
    // jitter) and a configuration retry shorter than the liveness tick.
    BridgeSettings quick() const {
        BridgeSettings settings;
        settings.clock = clock_;
        settings.timings.config_retry = 20s;
        settings.backoff_schedule = {1s};
        // The middle of the jitter range: 0.7 + 0.5 * 0.6 = 1.0, so a 1 s step stays exactly 1 s
        // and advance_when_armed can match it.
        settings.random = [] { return 0.5; };
        // The slot is shared by pointer, so a test can read through settings_ what the bridge
        // publishes.
        settings.credentials = std::make_shared<BridgeCredentialsSlot>();
        return settings;
    }

    // Once the bridge's next timer is due exactly `by` from now, moves the clock
    // by that much; false when no such timer came.
    bool advance_when_armed(std::chrono::steady_clock::duration by) const {
        // The match is exact: an earlier timer or a different delay keeps this waiting until it
        // fails. Moving the clock before the timer is armed would make the bridge count from the
        // later time and wait too long.
        if (!wait_until([&] { return clock_->next_wake() == clock_->now() + by; })) return false;
        clock_->advance(by);
        return true;
    }

    // Moves the clock `count` liveness ticks while the bridge is held in a wait,
    // each tick once it has seen the one before; false when a tick did not come.
    bool ticks_while_waiting(int count) const {
        for (int i = 0; i < count; ++i) {
            // Taken before the clock moves; read afterwards, it could already include the new
            // tick, and the wait for one more would fail.
            const std::size_t ticks = loop_->count("tick");
            if (!advance_when_armed(BridgeTimings{}.liveness_tick)) return false;
            if (!wait_until([&] { return loop_->count("tick") == ticks + 1; })) return false;
        }
        return true;
    }

    BridgeContext context_for(const FakeService& fake, const std::string& scheme = "http") const {
        auto device = std::make_shared<DeviceContext>();
        device->signer = DeviceSigner{device_key().key, kDevice, kAgentVersion};
        device->api_key = kApiKey;
        device->device_id = kDevice;
        device->user_id = kUser;
        BridgeContext context;
        context.api_url = fake.base(scheme) + "/api/";
        context.bridge_url = fake.base(scheme) + "/bridge";
        context.api_key = kApiKey;
        context.user_id = kUser;
        context.device_id = kDevice;
        context.device = std::move(device);
        context.device_name = "test-host";
        context.fingerprint = "f1";
        context.platform = "linux";
        return context;
    }

    void start(Kind kind = Kind::Registering, Reason reason = Reason::Start) { start(quick(), kind, reason); }
    void start(BridgeSettings settings, Kind kind = Kind::Registering, Reason reason = Reason::Start) {
        // Created before the bridge, which takes its link. A second start() in one test replaces
        // the loop, so the earlier bridge must have been stopped by then.
        loop_ = std::make_unique<RunLoopStandIn>(kind, reason);
        // Copied before the settings are moved away. The copy shares the credentials slot with the
        // bridge.
        settings_ = settings;
        auto thread = start_bridge_thread(loop_->link, reloader_, handler_, std::move(settings));
        ASSERT_TRUE(thread.has_value());
        bridge_ = std::move(*thread);
    }

    // Sets stopping and waits for the thread; false when it did not end. The
    // clock stands still meanwhile, so an end that waited on one of the
    // bridge's timers would never come; the limit is only a backstop.
    bool stops() {
        loop_->stop();
        // The join has no time limit of its own, so it runs in a separate task whose future can be
        // waited on for 10 s.
        auto joined = std::async(std::launch::async, [this] { bridge_.join(); });
        bool ended = joined.wait_for(10s) == std::future_status::ready;
        if (!ended) {
            // Asks the bridge thread itself to stop and then waits for the task, so nothing is
            // still joining bridge_ when this returns.
            bridge_.stop();
            joined.wait();
        }
        return ended;
    }

    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    TempDir dir_{"bridge-test"};
    LogCapture log_;
    ScopedEnv insecure_{"TELVORO_AGENT_ALLOW_INSECURE_URLS", "1"};
    std::shared_ptr<ScriptedReloader> reloader_ = std::make_shared<ScriptedReloader>();
    std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
    std::unique_ptr<RunLoopStandIn> loop_;
    BridgeSettings settings_;
    // Declared last, so it is destroyed first, before the loop, the handler and the clock it works
    // with.
    BridgeThread bridge_;
};

// Follows one full connect: session fetch, upgrade, hello, welcome, registration and a clean stop,
// checked from the loop's side and from the service's log.
TEST_F(BridgeTest, WelcomeRegistersTheDevice) {
    FakeService fake(dir_, false);
    reloader_->answer(context_for(fake));
    start();
    ASSERT_TRUE(wait_until([&] { return loop_->saw("registered"); })) << log_.text();
    auto seen = loop_->seen();
    // Gives the index of the first such entry, or the list's size when it is missing. A missing
    // session or presence entry therefore fails the comparison instead of passing unnoticed.
    auto at = [&](const std::string& entry) { return std::find(seen.begin(), seen.end(), entry) - seen.begin(); };
    EXPECT_LT(at("session session-1"), at("registered"));
    EXPECT_LT(at("presence 2"), at("registered"));
    EXPECT_EQ(loop_->view().kind, Kind::Active);
    // Waits, because these handler calls need not have happened by the time the loop records
    // "registered".
    EXPECT_TRUE(wait_until([&] { return handler_->saw("lumolink 1") && handler_->saw("automation sync"); }));

    auto session = fake.requests("/api/user_getsession");
    ASSERT_EQ(session.size(), 1u);
    // The service logs what it found wrong with a request; an empty list means its own checks
    // passed.
    EXPECT_EQ(session[0]["problems"], Json::array()) << session[0].dump();
    // The timestamp must come from the bridge's clock, here the test clock, and not from the
    // system time.
    EXPECT_EQ(session[0]["headers"]["X-Telvoro-Device-Ts"], std::to_string(clock_->now_unix()));
    auto registration = fake.requests("/bridge/registerPelworthWakeTarget");
    ASSERT_EQ(registration.size(), 1u);
    auto body = Json::parse(registration[0]["body"].get<std::string>());
    EXPECT_EQ(body["auth"], kApiKey);
    EXPECT_EQ(body["sessionid"], "session-1");
    EXPECT_EQ(body["sessionhash"], "hash-1");
    EXPECT_EQ(body["deviceid"], kDevice);
    EXPECT_EQ(body["platform"], "linux");
    EXPECT_EQ(body["deviceHash"], "f1");

    auto upgrade = fake.requests("/bridge/deviceControl");
    ASSERT_EQ(upgrade.size(), 1u);
    EXPECT_EQ(upgrade[0]["query"], "closecodes=1");
    std::vector<std::string> ours;
    // Uses the order in which the headers arrived, since the comparison below fixes their order as
    // well as their names.
    for (const auto& name : upgrade[0]["header_order"]) {
        if (name.get<std::string>().starts_with("X-Tel-")) ours.push_back(name);
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"X-Tel-Auth", "X-Tel-Userid", "X-Tel-Sessionid", "X-Tel-Sessionhash",
                                              "X-Tel-Deviceid"}));
    EXPECT_EQ(upgrade[0]["headers"]["X-Tel-Sessionhash"], "hash-1");
    EXPECT_EQ(fake.frames().front(),
              R"({"capability":{"agentCliAvailable":true,"agentCliPort":1177,"agentCliSessions":2,)"
              R"("screenAvailable":true,"screenPort":5900},"type":"hello","version":"1.2.54"})");
    auto published = settings_.credentials->read();
    ASSERT_TRUE(published.has_value());
    EXPECT_EQ(published->session, (BridgeSession{kApiKey, kUser, "session-1", "hash-1"}));

    EXPECT_TRUE(stops());
    // A stop has to close the socket with 1000, the normal closure code. The child process logs it
    // on its own time, so the test polls.
    EXPECT_TRUE(wait_until([&] { return fake.close_codes() == std::vector<int>{1000}; }));
}

// The close code alone must lead to the refused state, with no quick reconnect. The reason text is
// passed on to the log as it was received.
TEST_F(BridgeTest, CloseCodeBecomesTheRefusal) {
    FakeService fake(dir_, false);
    fake.scenario(Json::parse(R"({"deviceControl": {"actions": [{"close": 4409, "reason": "{\"reason\":\"replaced\"}"}]}})"));
    reloader_->answer(context_for(fake));
    start();
    ASSERT_TRUE(wait_until([&] { return loop_->saw("failed Replaced"); })) << log_.text();
    EXPECT_TRUE(log_.has(R"(deviceControl closed by the bridge: 4409 {"reason":"replaced"})"));
    EXPECT_TRUE(log_.has("another process or machine holds this device's control socket (4409): not reconnecting "
                         "until the slow retry (30 min)"));
    EXPECT_EQ(loop_->view().kind, Kind::Refused);
    // Refused: the bridge waits at its gate, sending only ticks.
    ASSERT_TRUE(ticks_while_waiting(3));
    // Still the single upgrade from the start, after three liveness ticks in the refused state.
    EXPECT_EQ(fake.requests("/bridge/deviceControl").size(), 1u);
    EXPECT_TRUE(stops());
}

TEST_F(BridgeTest, SilenceEndsTheSessionAtItsLimit) {
    // The session checks every 10 s (its pong timeout and liveness tick, the
    // shorter); each check it passes calls the periodic Lumo Link change.
    const auto check = 10s;
    struct Case {
        std::string warning;
        Json scenario;
        std::function<void(BridgeTimings&)> limit;
        // The loop below steps 10 s at a time up to this limit. For 30 s the checks at 10 and 20 s
        // pass and the third step must fail.
        std::chrono::seconds fails_at;  // after hello
    };
    const Case cases[] = {
        {"deviceControl: no welcome after hello - reconnecting", {{"welcome", false}},
         [](BridgeTimings& t) { t.welcome_timeout = 30s; }, 30s},
        // The ping goes at 40 s; its pong is due by 60 s.
        {"deviceControl: no pong in time - the socket is dead, reconnecting", {{"pong", false}},
         [](BridgeTimings& t) { t.ping_interval = 40s; }, 60s},
        // Nothing comes after the welcome.
        {"deviceControl: nothing received for too long - reconnecting", Json::object(),
         [](BridgeTimings& t) { t.receive_idle = 40s; }, 40s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        // Gives each case its own log and scenario, so requests from the case before are not
        // counted.
        TempDir own("bridge-test");
        FakeService fake(own, false);
        fake.scenario({{"deviceControl", c.scenario}});
        reloader_->answer(context_for(fake));
        auto settings = quick();
        settings.timings.pong_timeout = 20s;
        settings.timings.liveness_tick = check;
        c.limit(settings.timings);
        const auto periodic = fmt::format("lumolink {}", static_cast<int>(LumoLinkCause::Periodic));
        // The handler is shared by the cases, so passed checks are counted from this value on.
        const std::size_t passed_before = handler_->count(periodic);
        start(settings);
        // Welcomed before the clock moves, so the last frame came at the start.
        if (c.scenario.value("welcome", true)) {
            ASSERT_TRUE(wait_until([&] { return loop_->saw("registered"); })) << log_.text();
        }
        // The check at hello passes, and every one until the limit.
        for (auto at = check; at < c.fails_at; at += check) {
            ASSERT_TRUE(advance_when_armed(check)) << at.count();
            ASSERT_TRUE(wait_until([&] {
                // One pass at hello plus one for each step: at 20 s with 10 s checks that is 1 + 2
                // = 3 more than before.
                return handler_->count(periodic) == passed_before + 1 + static_cast<std::size_t>(at / check);
            })) << at.count();
        }
        // Shows that the session was still up one check before its limit, so an end that comes too
        // early is caught.
        EXPECT_FALSE(loop_->saw("failed Transient(connection_lost)"));
        ASSERT_TRUE(advance_when_armed(check));
        ASSERT_TRUE(wait_until([&] { return loop_->saw("failed Transient(connection_lost)"); })) << log_.text();
        EXPECT_TRUE(log_.has(c.warning));
        // The session is kept: after the back-off the next attempt goes straight to the socket.
        EXPECT_EQ(fake.requests("/bridge/deviceControl").size(), 1u);
        // This timer is the 1 s back-off; without moving the clock the second upgrade would not
        // come.
        ASSERT_TRUE(advance_when_armed(1s));
        ASSERT_TRUE(wait_until([&] { return fake.requests("/bridge/deviceControl").size() >= 2; }));
        // Still one session fetch: a lost connection says nothing against the session itself.
        EXPECT_EQ(fake.requests("/api/user_getsession").size(), 1u);
        EXPECT_EQ(fake.requests("/bridge/registerPelworthWakeTarget").size(), 1u);
        // Must end the bridge before the next case, since start() then replaces the loop and this
        // case's service goes away.
        EXPECT_TRUE(stops());
    }
}

// The service sends a wake, waits for its failure and only then sends the probe. Waiting for the
// helloAck therefore means both wake results have been logged.
TEST_F(BridgeTest, WakeAndProbeAnswers) {
    FakeService fake(dir_, false);
    fake.scenario({{"deviceControl",
                    {{"actions",
                      {{{"send", {{"type", "wake"}, {"kind", "screen"}, {"requestId", "r1"}}}},
                       {{"wait_for", "wakeResult"}, {"match", {{"status", "failed:nope"}}}},
                       {{"send", {{"type", "helloProbe"}, {"probeId", "p1"}, {"port", 22}}}},
                       {{"wait_for", "helloAck"}}}}}}});
    reloader_->answer(context_for(fake));
    start();
    ASSERT_TRUE(wait_until([&] { return !fake.frames_of_type("helloAck").empty(); })) << log_.text();
    auto results = fake.frames_of_type("wakeResult");
    // A wake is answered twice: "starting" at once, then the outcome that the handler returned.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["status"], "starting");
    EXPECT_EQ(results[1]["status"], "failed:nope");
    EXPECT_EQ(fake.frames_of_type("helloAck")[0],
              Json::parse(R"({"agentCliAvailable":true,"agentCliPort":1177,"agentCliSessions":2,"portChecked":22,)"
                          R"("portOpen":true,"probeId":"p1","screenAvailable":true,"screenPort":5900,)"
                          R"("type":"helloAck"})"));
    EXPECT_TRUE(handler_->saw("wake r1"));
    EXPECT_EQ(loop_->count("wake"), 1u);
    EXPECT_EQ(loop_->count("registered"), 2u);  // welcome, then the re-registration
    EXPECT_EQ(fake.requests("/bridge/registerPelworthWakeTarget").size(), 2u);
    EXPECT_TRUE(log_.has("wake r1 (screen) pushed by the bridge"));
    EXPECT_TRUE(log_.has("wake r1 failed: nope"));
    EXPECT_TRUE(stops());
}

// A wake triggers a new registration, which the service answers with 410. The bridge must then
// drop its session and fetch another one after the back-off.
TEST_F(BridgeTest, NewSessionFromAWakeFetchesAFreshSession) {
    FakeService fake(dir_, false);
    // An array holds one answer per request, in order. The registrations get active, 410 and
    // active. The second session id has spaces around it, and the checks below expect "s2" without
    // them.
    fake.scenario({{"registerPelworthWakeTarget", Json::array({{{"json", {{"status", "active"}}}},
                                                               {{"status", 410}},
                                                               {{"json", {{"status", "active"}}}}})},
                   {"user_getsession", Json::array({{{"json", {{"sessionid", "s1"}, {"sessionhash", "h1"}}}},
                                                    {{"json", {{"sessionid", " s2 "}, {"sessionhash", "h2"}}}}})},
                   {"deviceControl",
                    Json::array({{{"actions", {{{"send", {{"type", "wake"}, {"kind", "vip"}, {"requestId", "r1"}}}}}}},
                                 Json::object()})}});
    reloader_->answer(context_for(fake));
    start();
    ASSERT_TRUE(wait_until([&] { return loop_->saw("failed NewSession"); })) << log_.text();
    ASSERT_TRUE(advance_when_armed(1s));  // the back-off
    ASSERT_TRUE(wait_until([&] { return loop_->count("registered") >= 2; })) << log_.text();
    EXPECT_EQ(fake.frames_of_type("wakeResult").size(), 2u);
    auto seen = loop_->seen();
    std::vector<std::string> sessions;
    for (const auto& entry : seen) {
        if (entry.starts_with("session ")) sessions.push_back(entry);
    }
    // The "none" between the two shows that the old session was dropped before the new one was
    // taken up.
    EXPECT_EQ(sessions, (std::vector<std::string>{"session s1", "session none", "session s2"}));
    EXPECT_EQ(fake.requests("/api/user_getsession").size(), 2u);
    // Three in all: after the first welcome, after the wake (410), and after the new session.
    EXPECT_EQ(fake.requests("/bridge/registerPelworthWakeTarget").size(), 3u);
    auto upgrades = fake.requests("/bridge/deviceControl");
    ASSERT_EQ(upgrades.size(), 2u);
    // The second socket must carry the new id, not one kept from the first connection.
    EXPECT_EQ(upgrades[1]["headers"]["X-Tel-Sessionid"], "s2");
    EXPECT_TRUE(stops());
}

// A Retry-After of 120 s must override the 1 s back-off, while liveness ticks go on during the
// wait.
TEST_F(BridgeTest, RefusedUpgradeWaitsForTheHintThenRetries) {
    FakeService fake(dir_, false);
    fake.scenario({{"deviceControl", Json::array({{{"refuse", {{"status", 503}, {"headers", {{"Retry-After", "120"}}}}}},
                                                  Json::object()})}});
    reloader_->answer(context_for(fake));
    start();
    ASSERT_TRUE(wait_until([&] { return loop_->saw("failed Transient(server_error, retry after 120 s)"); }))
        << log_.text();
    EXPECT_TRUE(log_.has("deviceControl upgrade refused: HTTP 503"));
    // Held 120 s, ticking every 30 s meanwhile.
    ASSERT_TRUE(ticks_while_waiting(3));
    EXPECT_FALSE(loop_->saw("retry_due"));
    EXPECT_EQ(fake.requests("/bridge/deviceControl").size(), 1u);
    ASSERT_TRUE(advance_when_armed(30s));
    ASSERT_TRUE(wait_until([&] { return loop_->saw("registered"); })) << log_.text();
    auto seen = loop_->seen();
    auto failed = std::find(seen.begin(), seen.end(), "failed Transient(server_error, retry after 120 s)");
    // Searches from the failure onwards, so a retry_due recorded before it would not count.
    EXPECT_NE(std::find(failed, seen.end(), "retry_due"), seen.end());
    EXPECT_EQ(fake.requests("/bridge/deviceControl").size(), 2u);
    EXPECT_TRUE(stops());
}

// A session id of one space counts as missing. The HTTP call itself succeeded, yet the bridge must
// treat the answer as a passing server error and open no socket.
TEST_F(BridgeTest, SessionWithoutIdsIsAServerError) {
    FakeService fake(dir_, false);
    fake.scenario({{"user_getsession", {{"json", {{"sessionid", " "}, {"sessionhash", "h"}}}}}});
    reloader_->answer(context_for(fake));
    start();
    ASSERT_TRUE(wait_until([&] { return loop_->saw("failed Transient(server_error)"); })) << log_.text();
    EXPECT_TRUE(log_.has("user_getsession answered without a session"));
    EXPECT_TRUE(fake.requests("/bridge/deviceControl").empty());
    EXPECT_TRUE(stops());
}

TEST_F(BridgeTest, ReloadErrorsLoggedOncePerChange) {
    // Each reload after the first waits for the configuration retry.
    auto retries = [&](int count) {
        for (int i = 0; i < count; ++i) {
            // Read before the clock moves, so the wait below sees exactly one further reload.
            const int calls = reloader_->calls();
            if (!advance_when_armed(quick().timings.config_retry)) return false;
            if (!wait_until([&] { return reloader_->calls() == calls + 1; })) return false;
        }
        return true;
    };
    // The identity error is returned 4 times, the configuration error 3 times and V1Bridge twice:
    // nine reloads that may leave only three log lines.
    reloader_->refuse({ReloadError::Kind::Identity, "deviceuuid.txt missing"});
    start();
    ASSERT_TRUE(wait_until([&] { return reloader_->calls() == 1; }));
    ASSERT_TRUE(retries(3));
    reloader_->refuse({ReloadError::Kind::Config, "bridgeUrl must be https"});
    ASSERT_TRUE(retries(3));
    reloader_->refuse({ReloadError::Kind::V1Bridge, {}});
    ASSERT_TRUE(retries(2));
    auto log = log_.text();
    EXPECT_EQ(count_of(log, R"(bridge client waits: Identity("deviceuuid.txt missing"))"), 1u) << log;
    EXPECT_EQ(count_of(log, R"(bridge client waits: Config("bridgeUrl must be https"))"), 1u);
    EXPECT_EQ(count_of(log, "bridge client waits: V1Bridge"), 1u);
    EXPECT_TRUE(stops());
}

// A bridge that starts out refused must wait at its gate, so it neither reloads the configuration
// nor sends a request. The service runs only to show that nothing reaches it.
TEST_F(BridgeTest, RefusedAtStartCallsNothing) {
    FakeService fake(dir_, false);
    reloader_->answer(context_for(fake));
    start(Kind::Refused, Reason::ConfigInvalid);
    ASSERT_TRUE(ticks_while_waiting(3));
    EXPECT_EQ(loop_->count("tick"), 3u);
    EXPECT_EQ(reloader_->calls(), 0);
    EXPECT_TRUE(fake.log().empty());
    EXPECT_TRUE(stops());
}

// Removes the insecure switch, so the connection has to count as secure even with the scheme
// written in capitals.
TEST_F(BridgeTest, SecureBridgeWithUpperCaseScheme) {
    ScopedEnv secure("TELVORO_AGENT_ALLOW_INSECURE_URLS", nullptr);
    FakeService fake(dir_, true);
    reloader_->answer(context_for(fake, "HTTPS"));
    auto settings = quick();
    // The test certificates come from their own authority, which must be added for the service's
    // certificate to be accepted.
    auto tls = build_tls_config({.extra_ca_file = testing::test_pki().ca_file.string()});
    ASSERT_TRUE(tls.has_value());
    settings.tls = *tls;
    start(settings);
    ASSERT_TRUE(wait_until([&] { return loop_->saw("registered"); })) << log_.text();
    // Outer spaces and trailing slashes go, and https becomes wss in lower case. Without the
    // trimming, the path would contain empty segments.
    EXPECT_EQ(control_socket_url(" HTTPS://bridgev2.example/x// "), "wss://bridgev2.example/x/deviceControl?closecodes=1");
    EXPECT_EQ(control_socket_url("http://h"), "ws://h/deviceControl?closecodes=1");
    EXPECT_TRUE(stops());
}

// With the switch removed, a plain socket address must fail before an upgrade request is sent. The
// failure counts as a network error, so it remains open to a retry.
TEST_F(BridgeTest, InsecureSocketNeedsTheSwitch) {
    ScopedEnv secure("TELVORO_AGENT_ALLOW_INSECURE_URLS", nullptr);
    FakeService fake(dir_, false);
    reloader_->answer(context_for(fake));
    start();
    ASSERT_TRUE(wait_until([&] { return loop_->saw("failed Transient(network_down)"); })) << log_.text();
    EXPECT_TRUE(log_.has("deviceControl not reached: url"));
    EXPECT_TRUE(fake.requests("/bridge/deviceControl").empty());
    EXPECT_TRUE(stops());
}

TEST_F(BridgeTest, StopAbandonsAHangingCallOrConnect) {
    struct Case {
        const char* name;
        Json scenario;
        const char* waiting_on;
    };
    // The service holds back its answer for 30 s, longer than the 10 s that stops() allows, so
    // waiting for the answer would fail the case.
    const Case cases[] = {
        {"session fetch", {{"user_getsession", {{"delay", 30}}}}, "/api/user_getsession"},
        {"socket upgrade", {{"deviceControl", {{"delay", 30}}}}, "/bridge/deviceControl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir own("bridge-test");
        FakeService fake(own, false);
        fake.scenario(c.scenario);
        reloader_->answer(context_for(fake));
        auto settings = quick();
        // Both limits are raised above those 10 s as well, so a timeout cannot be what ends the
        // call.
        settings.timings.connect_timeout = 30s;
        settings.timings.request_timeout = 30s;
        start(settings);
        // The request must have arrived before the stop, or the case would not catch the bridge in
        // the middle of a call.
        ASSERT_TRUE(wait_until([&] { return !fake.requests(c.waiting_on).empty(); }));
        EXPECT_TRUE(stops());
    }
}

// Uses one reloader throughout while files are added between calls, so each result must come from
// the files as they are at that moment.
TEST(FileConfigReloader, ReadsTheInstallAfresh) {
    TempDir dir("bridge-test");
    const auto identity = dir.path() / "identity";
    const auto properties = dir.path() / "telvoro.properties";
    InstallLayout layout;
    layout.identity_dir = identity;
    layout.properties_file = properties;
    FileConfigReloader reloader(layout);
    auto put = [](const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    };

    auto missing = reloader.reload_device_context();
    ASSERT_FALSE(missing.has_value());
    // The properties file is missing too, but the identity is reported first.
    EXPECT_EQ(reload_error_debug(missing.error()), R"(Identity("deviceuuid.txt missing"))");

    put(identity / "deviceuuid.txt", kDevice + "\n");
    put(identity / "useruuid.txt", kUser + "\n");
    std::filesystem::create_directories(identity / "cloudcerts");
    write_pem(identity / "cloudcerts" / "UserCert.key", [](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, device_key().key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    auto no_config = reloader.reload_device_context();
    ASSERT_FALSE(no_config.has_value());
    EXPECT_EQ(no_config.error().kind, ReloadError::Kind::Config);

    // The spaces around the API address must be trimmed. The addresses are then normalised in
    // opposite ways: the API address gains a final slash, while the bridge address loses both of
    // its own.
    put(properties, "ostrelinApiUrl= https://api.example/v2 \nostrelinPublicAuthKey=anon\n"
                    "bridgeUrl=https://bridgev2.example/b//\n");
    auto context = reloader.reload_device_context();
    ASSERT_TRUE(context.has_value()) << reload_error_debug(context.error());
    EXPECT_EQ(context->api_url, "https://api.example/v2/");
    EXPECT_EQ(context->bridge_url, "https://bridgev2.example/b");
    EXPECT_EQ(context->api_key, "anon");
    EXPECT_EQ((std::pair{context->user_id, context->device_id}), (std::pair{kUser, kDevice}));
    EXPECT_EQ(context->platform, "linux");
    EXPECT_EQ(context->device_name, system_host_name());
    ASSERT_NE(context->device, nullptr);
    // Built from the address with its final slash, so there must be exactly one slash before
    // device_self.
    EXPECT_EQ(context->device->device_self_url, "https://api.example/v2/device_self");
    EXPECT_EQ(context->device->signer.agent_version, "1.2.54");

    EXPECT_EQ(reload_error_debug({ReloadError::Kind::V1Bridge, {}}), "V1Bridge");
    // Quotes inside the text are escaped, which keeps the end of the quoted message clear in the
    // log.
    EXPECT_EQ(reload_error_debug({ReloadError::Kind::Config, R"(a "b")"}), R"(Config("a \"b\""))");
}

// Starts no bridge: the test fills the credentials slot itself, as the bridge does after it gets a
// session.
TEST_F(BridgeTest, SessionPushUsesTheBridgeCredentials) {
    FakeService fake(dir_, false);
    auto slot = std::make_shared<BridgeCredentialsSlot>();
    AgentSessionPush push(slot);
    // The slot is still empty, so the push is dropped with a log line instead of being kept for
    // later.
    push.notify_agent_session("a1", "label", "running");
    EXPECT_TRUE(log_.has("agentic lumo: no bridge session - push not sent"));

    // The same push object must pick up the new credentials, so it has to read the slot at each
    // notification.
    slot->publish(BridgeSession{kApiKey, kUser, "sid", "hash"}, context_for(fake));
    push.notify_agent_session("a1", "my label", "running");
    // The arrival is read from the child's log, so the test polls for it instead of looking once.
    ASSERT_TRUE(wait_until([&] { return !fake.requests("/bridge/notifyAgentSession").empty(); }));
    auto sent = fake.requests("/bridge/notifyAgentSession")[0];
    EXPECT_EQ(sent["body"], R"({"agentSession":"a1","auth":"test-public-api-key","device":"test-host",)"
                            R"("deviceid":"0f0e0d0c-0b0a-4908-8706-050403020100","label":"my label",)"
                            R"("sessionhash":"hash","sessionid":"sid","status":"running",)"
                            R"("userid":"a1b2c3d4-e5f6-4789-8abc-def012345678"})");
    EXPECT_EQ(sent["headers"]["Content-Type"], "application/json");

    fake.scenario({{"notifyAgentSession", {{"status", 202}}}});
    // Called directly, it has the answer when it returns, so the log can be checked without
    // waiting.
    push_agent_session_notice(fake.base() + "/bridge/notifyAgentSession", "{}");
    EXPECT_TRUE(log_.has("notifyAgentSession answered HTTP 202"));
    fake.scenario({{"notifyAgentSession", {{"delay", 2}}}});
    // The answer takes 2 s and the limit is 200 ms, so the call gives up first and logs a timeout
    // without reporting an error to the caller.
    push_agent_session_notice(fake.base() + "/bridge/notifyAgentSession", "{}", nullptr, 200ms);
    EXPECT_TRUE(log_.has("notifyAgentSession failed: timeout"));
}

}  // namespace bridge_test
}  // namespace telvoro
