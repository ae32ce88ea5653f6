#include "app/run_agent.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "base/json.h"
#include "app/absent_neighbours.h"
#include "base/stop_flag.h"
#include "core/log.h"
#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"
#include "fakes/test_keys.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::fill_absent_neighbours;
using testing::put;
using testing::slurp;
using testing::TempDir;
using testing::test_key_pem;

// The fake clock starts here, and expected times are written as offsets from it.
constexpr std::int64_t kStart = 1'700'000'000;
constexpr const char* kDeviceId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kUserId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Bad JSON is reported as a failure that does not end the test, and the caller goes on with a
// default value.
Json read_json(const fs::path& path) {
    auto parsed = parse_json(slurp(path));
    EXPECT_TRUE(parsed.has_value()) << path;
    return parsed ? *parsed : Json();
}

// ------------------------------------------------------------------ stand-ins

// What the stand-ins saw, in the order they saw it.
struct Record {
    // These lists have no lock, unlike the atomics below, so they suit calls that do not overlap
    // between threads.
    std::vector<std::string> calls;
    std::vector<std::string> ready, status, vipd_duties, host_duties;
    int pings = 0;
    // When each start step came, counted from 1 (0: not yet); some come on
    // a thread of their own.
    std::atomic<int> starts{0};
    // Each takes the value of starts just after its own increment, so 1, 2 and 3 in these fields
    // prove the order host, records, runs.
    std::atomic<int> host_started{0}, records_passed{0}, runs_recovered{0};
    // A step of the test sets cycled; the slow pass notes in the other whether it saw that before
    // its wait ran out.
    std::atomic<bool> cycled{false}, pass_saw_a_cycle{false};
    bool has(std::string_view call) const {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    // A call that did not come gets calls.size(), which is greater than the index of each recorded
    // call.
    std::ptrdiff_t index_of(std::string_view call) const {
        return std::find(calls.begin(), calls.end(), call) - calls.begin();
    }
};

class RecordingNotifier final : public ServiceNotifier {
public:
    RecordingNotifier(Record& record, std::optional<std::chrono::seconds> interval)
        : record_(record), interval_(interval) {}
    void ready(std::string_view state) override { record_.ready.emplace_back(state); }
    void status(std::string_view state) override { record_.status.emplace_back(state); }
    void watchdog_ping() override { ++record_.pings; }
    void stopping() override { record_.calls.push_back("notifier.stopping"); }
    std::optional<std::chrono::seconds> watchdog_interval() override { return interval_; }

private:
    Record& record_;
    std::optional<std::chrono::seconds> interval_;
};

class RecordingVipd final : public VipdSupervisor {
public:
    explicit RecordingVipd(Record& record) : record_(record) {}
    void attach(const InstallLayout&, std::shared_ptr<VipdSlot>) override { record_.calls.push_back("vipd.attach"); }
    void launch_or_adopt_vipd(std::string_view duty) override { record_.vipd_duties.emplace_back(duty); }
    // One field serves two questions: a set state also means that a supervisor runs. Tests that
    // leave it empty therefore play an install without one.
    bool supervisor_running() const override { return state.has_value(); }
    void send_network_event() override { record_.calls.push_back("vipd.network_event"); }
    std::optional<VipdSupervisorState> read_vipd_supervisor_state() const override { return state; }
    void hand_over_vipd() override { record_.calls.push_back("vipd.hand_over"); }
    void stop_vipd_supervisor() override { record_.calls.push_back("vipd.stop"); }

    std::optional<VipdSupervisorState> state;

private:
    Record& record_;
};

class RecordingHost final : public LocalHost {
public:
    explicit RecordingHost(Record& record) : record_(record) {}
    void set_host_duty(std::string_view duty) override { record_.host_duties.emplace_back(duty); }
    void stop() override { record_.calls.push_back("host.stop"); }

private:
    Record& record_;
};

class HostStarter final : public LocalHostStarter {
public:
    explicit HostStarter(Record& record) : record_(record) {}
    Result<std::shared_ptr<LocalHost>> start(const HostStart&) override {
        // The number is taken and stored in one expression, so a start step on another thread
        // cannot get the same one.
        record_.host_started = ++record_.starts;
        return std::make_shared<RecordingHost>(record_);
    }

private:
    Record& record_;
};

// The bridge's end of the link, kept by the test so it can send and look.
struct BridgeEnd {
    // Set when the loop starts the bridge, so a step may use it but code before run() may not.
    // Resetting it destroys the sender, which the loop takes for the end of the bridge's thread.
    std::optional<BridgeLink> link;
    bool joined = false;
};

// There is no thread behind it: join() returns at once and leaves a mark, so the tests can see
// that the loop joined and when.
class FakeBridgeThread final : public RunningBridge {
public:
    FakeBridgeThread(Record& record, BridgeEnd& end) : record_(record), end_(end) {}
    void join() override {
        record_.calls.push_back("bridge.join");
        end_.joined = true;
    }

private:
    Record& record_;
    BridgeEnd& end_;
};

class FakeBridgeStarter final : public BridgeStarter {
public:
    FakeBridgeStarter(Record& record, BridgeEnd& end) : record_(record), end_(end) {}
    // The link is moved out to the test instead of to a thread, so the steps themselves play the
    // bridge.
    Result<std::unique_ptr<RunningBridge>> start(BridgeStart start) override {
        end_.link = std::move(start.link);
        return std::unique_ptr<RunningBridge>(std::make_unique<FakeBridgeThread>(record_, end_));
    }

private:
    Record& record_;
    BridgeEnd& end_;
};

// A text in start_restart or cycle_restart asks the loop to restart, with the text as the reason;
// empty ones let it carry on.
class ScriptedSelfUpdate final : public SelfUpdate {
public:
    std::optional<std::string> at_start(const SelfUpdateStart& start) override {
        // Keeps a share in the flag, so that a test can see the loop raise it later.
        wanted = start.update_check_wanted;
        return start_restart;
    }
    std::optional<std::string> each_cycle(const ConnectionState&, std::int64_t, const LiveCounts&) override {
        return cycle_restart;
    }
    std::optional<std::string> pending_text() const override { return pending; }
    void at_stop() override { stopped_cleanly = true; }

    std::optional<std::string> start_restart, cycle_restart, pending;
    std::shared_ptr<std::atomic<bool>> wanted;
    bool stopped_cleanly = false;
};

class RecordingHeldSessions final : public HeldSessions {
public:
    explicit RecordingHeldSessions(Record& record) : record_(record) {}
    void remove_old_claude_shims(const fs::path&) override {}
    // A pass as slow as the loop's first cycle.
    std::size_t reconcile_held_sessions(const std::shared_ptr<HostContext>&) override {
        // Takes its number first and then blocks until the test's step has run. If the pass were
        // made on the loop's own thread, no cycle could come, the wait would end after 10 s and
        // the flag would stay false.
        record_.records_passed = ++record_.starts;
        record_.pass_saw_a_cycle = testing::wait_until([this] { return record_.cycled.load(); }, std::chrono::seconds(10));
        return 0;
    }

private:
    Record& record_;
};

// Gives the loop no host context, but keeps the settings it was asked to build one from. With
// record left null it counts and records nothing, which is enough for a test that wants the
// session counts.
class CountingAutomation final : public Automation {
public:
    std::shared_ptr<HostContext> new_automation_context(const HostContextSettings& settings) override {
        host_settings = settings;
        return nullptr;
    }
    void recover_automation_runs(const std::shared_ptr<HostContext>&) override {
        if (record) record->runs_recovered = ++record->starts;
    }
    AgenticCounts agentic_counts(const std::shared_ptr<HostContext>&) const override { return counts; }
    std::optional<fs::path> v1_projects_dir(const InstallLayout&) const override { return std::nullopt; }
    void stop_automation_threads(const std::shared_ptr<HostContext>&) override {
        if (record) record->calls.push_back("automation.stop");
    }

    AgenticCounts counts;
    HostContextSettings host_settings;
    Record* record = nullptr;
};

// Drives the loop: one step per cycle (the monitor tick is called once per
// cycle); the loop is asked to stop after the last step.
using Step = std::function<std::vector<ConnectionEvent>(ConnectionStateKind kind, std::int64_t now)>;

// Turns the script into cycles. A script of three steps gives at least a fourth tick, the one that
// asks for the stop; an empty script asks for it at the first.
class ScriptedMonitor final : public MonitorTick {
public:
    explicit ScriptedMonitor(std::vector<Step> steps) : steps_(std::move(steps)) {}
    void begin(MonitorStartInputs in) override { inputs = std::move(in); }
    void set_automation_context(std::shared_ptr<HostContext>) override {}
    std::vector<ConnectionEvent> tick(ConnectionStateKind kind, std::int64_t now) override {
        if (next_ >= steps_.size()) {
            request_stop();
            return {};
        }
        return steps_[next_++](kind, now);
    }

    // Empty until the loop calls begin().
    std::optional<MonitorStartInputs> inputs;

private:
    std::vector<Step> steps_;
    std::size_t next_ = 0;
};

// ------------------------------------------------------------------ fixture

class RunLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        options_.home = (dir_ / "home").string();
        options_.state_dir = (dir_ / "state").string();
        options_.properties = (dir_ / "agent.properties").string();
        put(dir_ / "agent.properties",
            "ostrelinApiUrl=https://127.0.0.1:9/\nostrelinPublicAuthKey=test-key\nbridgeUrl=https://127.0.0.1:9\n");
        fs::create_directories(identity_dir());
        // The mode is set by hand because the one from create_directories depends on the umask,
        // and a folder open to others makes the agent log a warning.
        fs::permissions(identity_dir(), fs::perms::owner_all, fs::perm_options::replace);
        // The log has a fixed clock of its own, so moving clock_ does not change the time in its
        // lines.
        set_log_settings(LogSettings{(dir_ / "agent.log").string(), false, kLogSizeLimit, [] { return kStart; }});
        // The stop flag belongs to the whole process, and a script ends by raising it. Left set,
        // it would reach into the next test.
        reset_stop_flag();

        settings_.clock = &clock_;
        // Made from the same fake clock, so both clocks the loop knows move together.
        settings_.wall_clock = [this] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(clock_.now_unix()));
        };
        // With no wait between cycles, a script that covers half an hour of fake time runs at
        // once.
        settings_.cycle_wait = std::chrono::milliseconds(0);
        // Port 0 lets the system pick a free port, so tests that run side by side do not clash.
        settings_.whoami.port = 0;
        settings_.whoami.poll = std::chrono::milliseconds(5);
        settings_.proc_root = dir_ / "no-proc";
        // Handlers would apply to the whole test process, not to this loop alone.
        settings_.install_signal_handlers = false;
        // Counts the request instead of restarting anything.
        settings_.restart = [this] { ++restarts_; };
    }
    void TearDown() override {
        reset_stop_flag();
        reset_log_settings();
    }

    fs::path identity_dir() const { return dir_ / "home" / "telvoro" / ".telbon"; }
    fs::path state(std::string_view name) const { return dir_ / "state" / name; }
    std::string log_text() const { return slurp(dir_ / "agent.log"); }
    // Searches the whole log, which goes on growing when a test calls run() more than once.
    bool logged(std::string_view line) const { return log_text().find(line) != std::string::npos; }

    // Writes the two ids and the key the agent needs to count as paired. A test may call it before
    // run(), or in a step to let the identity appear later.
    void write_identity() {
        put(identity_dir() / "deviceuuid.txt", kDeviceId);
        put(identity_dir() / "useruuid.txt", kUserId);
        put(identity_dir() / "cloudcerts" / "UserCert.key", test_key_pem());
    }

    // Runs the loop with the script and the stand-ins set so far.
    int run(std::vector<Step> steps, std::optional<std::chrono::seconds> watchdog = std::nullopt) {
        RecordingNotifier notifier(record_, watchdog);
        auto monitor = std::make_unique<ScriptedMonitor>(std::move(steps));
        // The plain pointer is taken before the object is moved away, so that the steps can still
        // reach it.
        monitor_ = monitor.get();
        neighbours_.monitor = std::move(monitor);
        if (!neighbours_.vipd) {
            auto vipd = std::make_unique<RecordingVipd>(record_);
            vipd_ = vipd.get();
            neighbours_.vipd = std::move(vipd);
        }
        if (!neighbours_.self_update) {
            auto update = std::make_unique<ScriptedSelfUpdate>();
            update_ = update.get();
            neighbours_.self_update = std::move(update);
        }
        // Comes last, so it fills just the places that neither the test nor the lines above have
        // taken.
        fill_absent_neighbours(neighbours_);
        // The loop owns the stand-ins; the test only looks at them while it runs.
        const int code = run_agent(options_, notifier, std::move(neighbours_), settings_);
        // The objects went to the loop together with neighbours_, so the pointers must not be used
        // again. A further run() in the same test starts from empty places: a bridge or host it
        // needs has to be set once more.
        monitor_ = nullptr;
        vipd_ = nullptr;
        update_ = nullptr;
        return code;
    }

    void with_bridge() { neighbours_.bridge = std::make_unique<FakeBridgeStarter>(record_, bridge_); }
    void with_host() { neighbours_.host = std::make_unique<HostStarter>(record_); }

    // A failed assertion here leaves send() but not the step that called it, so the step goes on.
    void send(LoopMessage message) { ASSERT_TRUE(bridge_.link->sender.send(std::move(message))); }

    // A step that only moves the clock on.
    Step wait(std::int64_t seconds) {
        // The step holds the fixture by pointer and the seconds by value. The clock moves inside
        // the tick, after the loop has already passed in this cycle's time.
        return [this, seconds](ConnectionStateKind, std::int64_t) {
            clock_.advance(std::chrono::seconds(seconds));
            return std::vector<ConnectionEvent>{};
        };
    }
    // A cycle that does nothing: a check sees what the cycle before it did
    // after its monitor tick (timed retries, status rewrites, the watchdog).
    static Step idle() {
        return [](ConnectionStateKind, std::int64_t) { return std::vector<ConnectionEvent>{}; };
    }
    // Wraps a body that returns nothing into a step without events. An ASSERT in the body leaves
    // the body and not the loop, so the rest of the script still runs.
    Step check(std::function<void(ConnectionStateKind)> body) {
        return [body = std::move(body)](ConnectionStateKind kind, std::int64_t) {
            body(kind);
            return std::vector<ConnectionEvent>{};
        };
    }
    // The failure reaches the loop as an event from the monitor's tick, so no bridge is needed to
    // bring it about.
    static Step fail_with(BridgeRefusal refusal) {
        return [refusal](ConnectionStateKind, std::int64_t) {
            return std::vector<ConnectionEvent>{ConnectionEvent::failed(refusal)};
        };
    }

    TempDir temp_{"telvoro-runloop"};
    // Has to stay below temp_: members are initialised in the order of declaration, and this one
    // reads it.
    fs::path dir_ = temp_.path();
    CommonOptions options_;
    FakeClock clock_{kStart};
    RunLoopSettings settings_;
    RunLoopNeighbours neighbours_;
    Record record_;
    BridgeEnd bridge_;
    int restarts_ = 0;
    // These three own nothing. They are valid while run() is on its way and null outside it.
    ScriptedMonitor* monitor_ = nullptr;
    RecordingVipd* vipd_ = nullptr;
    ScriptedSelfUpdate* update_ = nullptr;
};

// ------------------------------------------------------------------ tests

TEST_F(RunLoopTest, UnpairedAtStartMovesOnWhenTheIdentityAppearsAndStopsCleanly) {
    with_host();
    const int code = run({
        check([&](ConnectionStateKind kind) {
            EXPECT_EQ(kind, ConnectionStateKind::Unpaired);
            const Json status = read_json(state("status.json"));
            EXPECT_EQ(status["state"], "unpaired");
            EXPECT_EQ(status["reason"], "identity_missing");
            EXPECT_EQ(status["process"], "running");
            EXPECT_EQ(status["detail"], "identity: deviceuuid.txt missing");
            EXPECT_FALSE(fs::exists(state("heartbeat.txt"))) << "no heartbeat without a device id";
            const Json live = read_json(state("live.json"));
            EXPECT_EQ(live["live"], false);
            // Pairs the device while the loop is already running, so the steps below can watch
            // when it notices.
            write_identity();
        }),
        wait(59),
        check([&](ConnectionStateKind kind) {
            EXPECT_EQ(kind, ConnectionStateKind::Unpaired) << "checked again only after 60 s";
        }),
        wait(1),
        check([&](ConnectionStateKind kind) {
            // 59 + 1 seconds after the start the check is due, and this cycle's tick already sees
            // the new state.
            EXPECT_EQ(kind, ConnectionStateKind::Registering);
            const Json status = read_json(state("status.json"));
            EXPECT_EQ(status["display"], "registering(start)");
            EXPECT_EQ(status["detail"], nullptr);
            EXPECT_EQ(status["install_id"], kDeviceId);
        }),
        check([&](ConnectionStateKind) {
            // The first cycle that knows the device id beats.
            EXPECT_EQ(slurp(state("heartbeat.txt")), std::to_string((kStart + 60) * 1000));
        }),
    });

    EXPECT_EQ(code, 0);
    const std::string log = log_text();
    EXPECT_NE(log.find("WARN  identity: deviceuuid.txt missing"), std::string::npos) << log;
    EXPECT_NE(log.find("telvoro-agent 1.2.54 starting (layout linux_user)"), std::string::npos);
    EXPECT_NE(log.find("state: - -> unpaired(identity_missing) [start] - identity: deviceuuid.txt missing"),
              std::string::npos);
    EXPECT_NE(log.find("identity and config are valid again"), std::string::npos);
    EXPECT_NE(log.find("state: unpaired(identity_missing) -> registering(start) [evaluated]"), std::string::npos);
    EXPECT_NE(log.find("telvoro-agent stopped"), std::string::npos);
    EXPECT_EQ(record_.ready, std::vector<std::string>{"unpaired(identity_missing)"});
    // The first state is told twice, once with ready and once as a status; the second one comes as
    // a status alone.
    EXPECT_EQ(record_.status, (std::vector<std::string>{"unpaired(identity_missing)", "registering(start)"}));
    EXPECT_EQ(record_.host_duties, std::vector<std::string>{"off"}) << "registering keeps the host's duty";

    // The stop: daemon stopped (no hand-over asked), files closed.
    EXPECT_TRUE(record_.has("vipd.stop"));
    EXPECT_FALSE(record_.has("vipd.hand_over"));
    EXPECT_TRUE(record_.has("host.stop"));
    // The live file is removed at the stop, while the status file stays and says that the process
    // has stopped.
    EXPECT_FALSE(fs::exists(state("live.json")));
    EXPECT_EQ(read_json(state("status.json"))["process"], "stopped");
    const Json journal = read_json(state("restarts.json"));
    EXPECT_EQ(journal["running"], false);
    // This record is what the next start reads; one still marked as running would be logged there
    // as a crash.
    EXPECT_EQ(journal["exit"], "stop");
    EXPECT_EQ(journal["starts"].size(), 1u);
    EXPECT_EQ(restarts_, 0);
}

// The records the home's user may have planted are looked at once the host
// serves, so they hold up no listening; the runs left at a restart after them.
TEST_F(RunLoopTest, TheRecordsArePassedOverOnceTheHostServesAndTheRunsAfterThem) {
    with_host();
    neighbours_.held_sessions = std::make_unique<RecordingHeldSessions>(record_);
    auto automation = std::make_unique<CountingAutomation>();
    automation->record = &record_;
    neighbours_.automation = std::move(automation);
    write_identity();
    EXPECT_EQ(run({check([&](ConnectionStateKind) {
                  // The loop cycles while the pass goes on beside it.
                  record_.cycled = true;
                  // Holds the script's one step until the last of the three start tasks has come.
                  // Without the wait the stop could overtake the thread they run on.
                  EXPECT_TRUE(testing::wait_until([&] { return record_.runs_recovered != 0; }));
              })}),
              0);
    EXPECT_TRUE(record_.pass_saw_a_cycle);
    EXPECT_EQ(record_.host_started, 1);
    EXPECT_EQ(record_.records_passed, 2);
    EXPECT_EQ(record_.runs_recovered, 3);
}

TEST_F(RunLoopTest, WithoutABridgeTheLoopRetriesOnItsOwnTimer) {
    write_identity();
    BridgeRefusal network_down{BridgeRefusal::Transient{TransientCause::NetworkDown, std::nullopt}};
    // A replaced refusal is retried after 30 minutes: at 1799 s it still stands, and one second
    // more makes it due. The network failure is due after 5 s, tried here as 4 and 1. The idle
    // step after each wait is needed because the retry is made after the tick, so the tick of the
    // cycle that makes it still sees the old state.
    const int code = run({
        fail_with(BridgeRefusal{BridgeRefusal::Replaced{}}),
        wait(1799),
        idle(),
        check([](ConnectionStateKind kind) { EXPECT_EQ(kind, ConnectionStateKind::Refused); }),
        wait(1),
        idle(),
        check([](ConnectionStateKind kind) { EXPECT_EQ(kind, ConnectionStateKind::Registering); }),
        fail_with(network_down),
        wait(4),
        idle(),
        check([](ConnectionStateKind kind) { EXPECT_EQ(kind, ConnectionStateKind::Offline); }),
        wait(1),
        idle(),
        check([](ConnectionStateKind kind) { EXPECT_EQ(kind, ConnectionStateKind::Registering); }),
    });
    EXPECT_EQ(code, 0);
    const std::string log = log_text();
    EXPECT_NE(log.find("state: registering(start) -> refused(replaced) [failed] - cannot heal by itself; one "
                       "try every 30 min"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("state: refused(replaced) -> registering(retry) [retry_due]"), std::string::npos);
    EXPECT_NE(log.find("state: offline(network_down) -> registering(retry) [retry_due]"), std::string::npos);
    // Each transition tells the supervisor the state's daemon duty (the 60 s
    // checks repeat the current one in between).
    std::vector<std::string> duties = record_.vipd_duties;
    // Drops repeats that follow one another and keeps later ones. The five left stand for
    // registering, refused, registering, offline and registering.
    duties.erase(std::unique(duties.begin(), duties.end()), duties.end());
    EXPECT_EQ(duties, (std::vector<std::string>{"keep", "stop", "keep", "run", "keep"}));
    EXPECT_FALSE(record_.has("vipd.network_event")) << "no supervisor runs";
}

TEST_F(RunLoopTest, StatusIsRewrittenAtTheLatestEvery300Seconds) {
    write_identity();
    // At 299 s the file still has the time of the start. The step after the last wait gives the
    // loop the cycle in which it rewrites the file, and the check then reads kStart + 300.
    const int code = run({
        wait(299),
        check([&](ConnectionStateKind) { EXPECT_EQ(read_json(state("status.json"))["updated"], kStart); }),
        wait(1),
        idle(),
        check([&](ConnectionStateKind) { EXPECT_EQ(read_json(state("status.json"))["updated"], kStart + 300); }),
    });
    EXPECT_EQ(code, 0);
}

TEST_F(RunLoopTest, BridgeMessagesMoveTheStateAndPublishTheView) {
    write_identity();
    with_bridge();
    with_host();
    auto automation = std::make_unique<CountingAutomation>();
    automation->record = &record_;
    neighbours_.automation = std::move(automation);
    const int code = run({
        check([&](ConnectionStateKind) {
            ASSERT_TRUE(bridge_.link.has_value());
            const ConnectionView view = bridge_.link->view.get();
            EXPECT_EQ(view.kind, ConnectionStateKind::Registering);
            // No stamped event has come yet, so the view starts at 0.
            EXPECT_EQ(view.stamp, 0u);
            // The messages wait in the channel until the loop takes them, which is why their
            // effect is looked for in the next step.
            send(StampedEvent{ConnectionEvent::registered(), 1});
            send(SessionChanged{"session-1"});
            send(PresenceNote{kPresenceWelcomed});
        }),
        check([&](ConnectionStateKind kind) {
            EXPECT_EQ(kind, ConnectionStateKind::Active);
            const ConnectionView view = bridge_.link->view.get();
            EXPECT_EQ(view.kind, ConnectionStateKind::Active);
            EXPECT_EQ(view.stamp, 1u);
            EXPECT_EQ(read_json(state("status.json"))["session"], "session-1");
            // The flag given to the self-update at the start has to be up once the device is
            // registered.
            ASSERT_TRUE(update_->wanted);
            EXPECT_TRUE(update_->wanted->load());
            // An event of the loop's own keeps the stamp; a hint is published.
            send(StampedEvent{ConnectionEvent::failed(BridgeRefusal{BridgeRefusal::Transient{
                                  TransientCause::RetryLater, 42}}),
                              3});
        }),
        wait(100),  // with a bridge, offline waits are the bridge's own
        check([&](ConnectionStateKind kind) {
            EXPECT_EQ(kind, ConnectionStateKind::Offline);
            const ConnectionView view = bridge_.link->view.get();
            EXPECT_EQ(view.retry_after, std::optional<std::uint32_t>(42));
            // The view shows the stamp of the last bridge event taken in, here 3 straight after 1,
            // so the numbers need not be consecutive.
            EXPECT_EQ(view.stamp, 3u);
            EXPECT_FALSE(view.stopping);
        }),
    });
    EXPECT_EQ(code, 0);
    // The fixture holds the link beyond the run, so the last view can still be read after the loop
    // has ended.
    EXPECT_TRUE(bridge_.link->view.get().stopping);
    EXPECT_TRUE(bridge_.joined);
    // Automation work ends first, so that neither the bridge nor the host waits on it.
    EXPECT_LT(record_.index_of("automation.stop"), record_.index_of("bridge.join"));
    // With the lines around it this fixes the order of the stop: automation, bridge, notice to the
    // service manager, host.
    EXPECT_LT(record_.index_of("bridge.join"), record_.index_of("notifier.stopping"));
    EXPECT_LT(record_.index_of("notifier.stopping"), record_.index_of("host.stop"));
    // registering keeps the host's duty; active and offline both serve.
    EXPECT_EQ(record_.host_duties, (std::vector<std::string>{"on", "on"}));
}

TEST_F(RunLoopTest, ABridgeThatEndsIsReportedAndTheLoopCarriesOnWithoutIt) {
    write_identity();
    with_bridge();
    const int code = run({
        fail_with(BridgeRefusal{BridgeRefusal::Transient{TransientCause::ConnectionLost, std::nullopt}}),
        [&](ConnectionStateKind, std::int64_t) {
            // With the bridge gone, the loop's own retry timer applies again, and the 5 s added
            // below are enough to make the try due.
            bridge_.link.reset();  // the thread's only sender goes away
            clock_.advance(std::chrono::seconds(5));
            return std::vector<ConnectionEvent>{};
        },
        idle(),
        check([](ConnectionStateKind kind) { EXPECT_EQ(kind, ConnectionStateKind::Registering); }),
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(logged("ERROR bridge thread ended unexpectedly"));
    // A thread that ended by itself is still joined.
    EXPECT_TRUE(bridge_.joined);
}

// Whether a thread of this process sleeps (in a wait, here the cycle's).
bool thread_sleeps(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name stands in brackets and may itself hold blanks or brackets, so the last closing one
    // is looked for. The state letter follows it after one blank: "17 (my prog) S 1" gives ") S".
    const auto end_of_name = text.rfind(')');
    return end_of_name != std::string::npos && text.compare(end_of_name, 3, ") S") == 0;
}

// A stop while the cycle waits (here an hour, with a bridge and without)
// wakes the wait itself: the loop leaves without looking at the flag again.
TEST_F(RunLoopTest, AStopEndsTheCyclesWaitAtOnce) {
    for (const bool bridge : {false, true}) {
        SCOPED_TRACE(bridge ? "with a bridge" : "without a bridge");
        // The first round ended by raising the flag, and SetUp clears it once per test, not per
        // round.
        reset_stop_flag();
        settings_.cycle_wait = std::chrono::milliseconds(0);
        if (bridge) with_bridge();
        // Declared before run() so that it outlives the step that starts it. Its destructor joins
        // the thread at the end of the round, before the next round clears the flag.
        std::jthread stopper;
        const auto began = std::chrono::steady_clock::now();
        const int code = run({check([&](ConnectionStateKind) {
            settings_.cycle_wait = std::chrono::hours(1);  // from the next cycle on
            // The capture is evaluated on the loop's thread, so it holds the loop's id and not the
            // new thread's.
            stopper = std::jthread([loop = ::gettid()] {
                // The stop is held back until the loop really sleeps. Raised earlier, it might be
                // seen by a plain look at the flag, and the waking would go untested.
                EXPECT_TRUE(testing::wait_until([&] { return thread_sleeps(loop); }));
                request_stop();
            });
        })});
        EXPECT_EQ(code, 0);
        // Measured on the real clock. The limit is generous for a slow machine, yet far below the
        // hour the wait would last if nothing woke it.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::minutes(1));
        EXPECT_TRUE(logged("telvoro-agent stopped"));
    }
}

TEST_F(RunLoopTest, AStalledLoopWithholdsTheWatchdogPingUntilItTicksAgain) {
    write_identity();
    with_bridge();
    // The watchdog interval is 10 s. A ping is sent after the tick, so its count shows one step
    // later. The bridge last ticked at the start: at 120 s the ping still goes out, and at 130 s
    // it is withheld.
    const int code = run(
        {
            check([&](ConnectionStateKind) { EXPECT_EQ(record_.pings, 0) << "the ping comes after the tick"; }),
            wait(120),
            check([&](ConnectionStateKind) {
                EXPECT_EQ(record_.pings, 1);
                clock_.advance(std::chrono::seconds(10));
            }),
            check([&](ConnectionStateKind) {
                EXPECT_EQ(record_.pings, 2) << "a loop ticked 120 s ago is not stalled yet";
            }),
            check([&](ConnectionStateKind) {
                EXPECT_EQ(record_.pings, 2);
                // The journal keeps the time of the first withheld ping, 120 + 10 seconds after
                // the start.
                EXPECT_EQ(read_json(state("restarts.json"))["withheld_at"], kStart + 130);
                // One tick from the bridge ends the stall. The next step still counts 2 pings
                // because the message is taken in and answered with a ping in that very cycle.
                send(BridgeTick{});
                clock_.advance(std::chrono::seconds(10));
            }),
            check([&](ConnectionStateKind) { EXPECT_EQ(record_.pings, 2); }),
            check([&](ConnectionStateKind) {
                EXPECT_EQ(record_.pings, 3);
                EXPECT_EQ(read_json(state("restarts.json"))["withheld_at"], nullptr);
            }),
        },
        std::chrono::seconds(10));
    EXPECT_EQ(code, 0);
    const std::string line =
        "loop(s) [\"bridge\"] stopped ticking; withholding the watchdog ping so the service restarts";
    const std::string log = log_text();
    ASSERT_NE(log.find(line), std::string::npos) << log;
    // The first and the last place found are the same, so the line is there once.
    EXPECT_EQ(log.find(line), log.rfind(line)) << "logged once while withheld";
}

TEST_F(RunLoopTest, LiveFileCarriesTheCountsAndWhatIsPending) {
    write_identity();
    auto automation = std::make_unique<CountingAutomation>();
    // The two counts are added up in the live file, where the check expects 3.
    automation->counts = {1, 2};
    // The object is moved away on the next line, so this pointer is good for the steps of the run
    // and not after it.
    CountingAutomation* seen = automation.get();
    neighbours_.automation = std::move(automation);
    auto vipd = std::make_unique<RecordingVipd>(record_);
    // The three values come back below as the status file's session, the live file's client count
    // and its process id.
    vipd->state = VipdSupervisorState{"vip-session", 4, 321};
    neighbours_.vipd = std::move(vipd);
    auto update = std::make_unique<ScriptedSelfUpdate>();
    update->pending = "update to 1.2.55";
    neighbours_.self_update = std::move(update);

    const int code = run({
        check([&](ConnectionStateKind) {
            const Json live = read_json(state("live.json"));
            EXPECT_EQ(live["live"], true);
            EXPECT_EQ(live["vipd_clients"], 4);
            EXPECT_EQ(live["agentic_sessions"], 3);
            EXPECT_EQ(live["pending"], "update to 1.2.55");
            EXPECT_EQ(live["vipd_pid"], 321);
            // No bridge runs in this test, so the session shown is the supervisor's.
            EXPECT_EQ(read_json(state("status.json"))["session"], "vip-session");
            EXPECT_EQ(seen->host_settings.hooks_dir, dir_ / "state" / "agent-hooks");
            EXPECT_EQ(seen->host_settings.device_id, std::optional<std::string>(kDeviceId));
        }),
        fail_with(BridgeRefusal{BridgeRefusal::Transient{TransientCause::NetworkDown, std::nullopt}}),
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(record_.has("vipd.network_event")) << "the running supervisor hears the network went";
}

TEST_F(RunLoopTest, ARestartAsksForTheHandOverAndRecordsAnUpdateExit) {
    write_identity();
    auto update = std::make_unique<ScriptedSelfUpdate>();
    update->cycle_restart = "update to 1.2.55";
    neighbours_.self_update = std::move(update);
    // With an empty script the first tick asks for a plain stop, but the restart wanted in that
    // same cycle decides the exit code.
    const int code = run({});
    EXPECT_EQ(code, kExitRestarted);
    EXPECT_EQ(restarts_, 1);
    // At a restart the supervisor gets the hand-over call and not the stop call.
    EXPECT_TRUE(record_.has("vipd.hand_over"));
    EXPECT_FALSE(record_.has("vipd.stop"));
    EXPECT_TRUE(logged("telvoro-agent restarting: update to 1.2.55"));
    EXPECT_EQ(read_json(state("restarts.json"))["exit"], "update");
    EXPECT_EQ(read_json(state("status.json"))["process"], "stopped");
}

TEST_F(RunLoopTest, ARollbackAtStartRestartsBeforeTheStartingLine) {
    write_identity();
    auto update = std::make_unique<ScriptedSelfUpdate>();
    update->start_restart = "rollback to 1.2.53";
    neighbours_.self_update = std::move(update);
    // The restart comes from at_start(), so the loop is left before its first status: the journal
    // has an exit, and a status file is not made.
    EXPECT_EQ(run({}), kExitRestarted);
    EXPECT_EQ(restarts_, 1);
    EXPECT_TRUE(logged("INFO  restarting: rollback to 1.2.53"));
    EXPECT_FALSE(logged("starting (layout"));
    EXPECT_EQ(read_json(state("restarts.json"))["exit"], "update");
    EXPECT_FALSE(fs::exists(state("status.json")));
}

TEST_F(RunLoopTest, APlainStopHandsTheDaemonOverWhenARecentRequestAsksForIt) {
    write_identity();
    // The request is written while the agent runs and is 300 s old on the fake clock, which still
    // counts. Its line end does no harm.
    const int code = run({check([&](ConnectionStateKind) {
        put(state("vipd-handover"), std::to_string(kStart - 300) + "\n");
    })});
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(record_.has("vipd.hand_over"));
    EXPECT_FALSE(record_.has("vipd.stop"));
    // The request is used up, so it cannot turn the next stop into a hand-over.
    EXPECT_FALSE(fs::exists(state("vipd-handover")));
}

TEST(VipdHandover, OnlyARequestYoungerThanTheWindowCountsAndTheFileGoes) {
    const TempDir temp("telvoro-handover");
    const fs::path& dir = temp.path();
    const std::int64_t now = kStart;
    struct Case {
        std::optional<std::string> content;  // none: no file
        bool asked;
    };
    // The window given below is 301 s, and the age has to be smaller: 300 s counts and 301 s does
    // not. A time 50 s ahead counts too. Text that is not a number, and an empty file, count as no
    // request.
    const std::vector<Case> cases = {
        {std::to_string(now - 300), true},
        {" " + std::to_string(now) + "\n", true},
        {std::to_string(now + 50), true},  // written by a clock slightly ahead
        {std::to_string(now - 301), false},
        {"0", false},
        {"soon", false},
        {"", false},
        {std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.value_or("<none>"));
        if (c.content) put(dir / "vipd-handover", *c.content);
        EXPECT_EQ(take_vipd_handover(dir, now, 301), c.asked);
        // The file goes whatever the answer was, so a stale or unreadable request does not stay
        // behind.
        EXPECT_FALSE(fs::exists(dir / "vipd-handover"));
    }
}

TEST_F(RunLoopTest, TheLockAndTheStateFolderDecideWhetherTheAgentStarts) {
    write_identity();
    fs::create_directories(dir_ / "state");

    {  // another agent holds the lock
        // A flock lock belongs to the open file and not to the process, so this descriptor shuts
        // out the agent's own one even though both are in the test's process.
        const int fd = ::open(state("telvoro-agent.lock").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(run({}), kExitLockHeld);
        ::close(fd);
        EXPECT_TRUE(logged("ERROR another telvoro-agent is running for this install; exiting"));
        // The lock is taken before the journal and the status are written, so a second agent
        // leaves the files of the running one alone.
        EXPECT_FALSE(fs::exists(state("restarts.json")));
        EXPECT_FALSE(fs::exists(state("status.json")));
    }
    {  // a link in the lock file's place is not followed
        fs::remove(state("telvoro-agent.lock"));
        // The link leads to a file that does not exist. Had it been followed, opening the lock
        // would have created that file, and the check below looks for it.
        fs::create_symlink(dir_ / "elsewhere", state("telvoro-agent.lock"));
        EXPECT_EQ(run({}), kExitStateUnusable);
        EXPECT_TRUE(logged("ERROR lock file cannot be opened: "));
        EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
        fs::remove(state("telvoro-agent.lock"));
    }
    {  // the state folder cannot be made
        // The parent is a plain file, so the folder cannot be made by anybody, not even by root.
        options_.state_dir = (dir_ / "agent.properties" / "state").string();
        EXPECT_EQ(run({}), kExitStateUnusable);
        EXPECT_TRUE(logged("ERROR state directory cannot be created: "));
        options_.state_dir = (dir_ / "state").string();
    }
    {  // a lock file made by the agent is the owner's alone
        // The link was removed above, so the agent has to create the lock file itself here, and
        // its mode is the agent's choice.
        EXPECT_EQ(run({}), 0);
        struct stat info {};
        ASSERT_EQ(::stat(state("telvoro-agent.lock").c_str(), &info), 0);
        // The mask leaves the permission bits and drops the file type.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
}

TEST_F(RunLoopTest, StartGathersTheMonitorInputsAndWarnsAboutAnOpenIdentityFolder) {
    write_identity();
    // Read and enter for group and others on top of the owner's rights make 755, the number
    // expected in the warning.
    fs::permissions(identity_dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    put(state("smartautomation.json"), R"({"last_exit":null,"last_hour":472222,"updated":1})");
    put(state("monitor_alerts.json"), R"({"firing":{"cpu":{"since":5}}})");
    // The previous run never recorded its exit.
    put(state("restarts.json"),
        R"({"schema":1,"running":true,"exit":null,"withheld_at":null,"starts":[{"at":1699999000,"reason":"start"}],"gave_up":[]})");

    EXPECT_EQ(run({}), 0);
    EXPECT_TRUE(logged("WARN  identity directory mode is 755, expected 700 (not changed by the agent)"));
    // The journal above still says running and has no exit, which is how a crash of the previous
    // run is told.
    EXPECT_TRUE(logged("WARN  the previous run did not stop cleanly (crash)"));
    // The folder's mode is left as it was.
    EXPECT_EQ(fs::status(identity_dir()).permissions() & fs::perms::others_read, fs::perms::others_read);
}

TEST_F(RunLoopTest, TheMonitorIsGivenWhatItKeepsAcrossCycles) {
    write_identity();
    put(state("smartautomation.json"), R"({"last_exit":null,"last_hour":472222,"updated":1})");
    std::optional<MonitorStartInputs> inputs;
    // The inputs are copied out inside the step because the monitor belongs to the loop and
    // monitor_ is null again after the run.
    const int code = run({check([&](ConnectionStateKind) { inputs = monitor_->inputs; })});
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(inputs.has_value());
    // The hour comes out of the smartautomation.json written above, so the monitor goes on from
    // where the last run stood.
    EXPECT_EQ(inputs->last_hour, std::optional<std::int64_t>(472222));
    EXPECT_EQ(inputs->state_dir, dir_ / "state");
    EXPECT_EQ(inputs->script_dir.filename(), "vezivozarodudodid");
    EXPECT_EQ(inputs->program, "bash");
    // A fresh journal: the first report waits 120 s plus a share of the pid.
    EXPECT_EQ(inputs->first_report_at, kStart + 120 + static_cast<std::int64_t>(::getpid() % 180));
}

// ------------------------------------------------------------------ service notifier

TEST(WatchdogPingPeriod, IsHalfTheWatchdogTimeoutAndAtLeastOneSecond) {
    // Pairs of microseconds in and seconds out. Half is rounded down to whole seconds and then
    // raised to at least 1: 3,999,999 gives 1.99 and so 1, 4,000,000 gives 2, and 0 gives 1.
    const std::vector<std::pair<std::uint64_t, std::int64_t>> cases = {
        {0, 1}, {999'999, 1}, {3'000'000, 1}, {3'999'999, 1}, {4'000'000, 2}, {20'000'000, 10},
    };
    for (const auto& [usec, seconds] : cases) {
        EXPECT_EQ(watchdog_ping_period(usec), std::chrono::seconds(seconds)) << usec;
    }
}

// Plays the service manager's end: binds a datagram socket in a fresh folder and announces it in
// the environment. It has to exist before a notifier is made, and its destructor takes the
// variables away so that later tests do not see them.
class NotifySocket {
public:
    NotifySocket() {
        // An array and not a literal pointer, because mkdtemp writes the chosen name over the six
        // X.
        char tmpl[] = "/tmp/telvoro-notify-XXXXXX";
        EXPECT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (dir_ / "notify").string();
        // The address was zeroed and one byte is left over, so the path is closed by a NUL.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
        ::setenv("WATCHDOG_USEC", "20000000", 1);
        ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
    }
    ~NotifySocket() {
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
        ::unsetenv("WATCHDOG_PID");
        ::close(fd_);
        fs::remove_all(dir_);
    }
    // The next message, or none when nothing was sent.
    std::optional<std::string> next() {
        char buffer[512];
        // Does not block, so an empty queue shows as a negative result. A datagram socket hands
        // out one whole message per call, so two notices cannot run together.
        const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    fs::path dir_;
    int fd_ = -1;
};

TEST(ServiceNotifiers, TheServiceOneSpeaksTheNotifyProtocolAndTheRunOneSaysNothing) {
    NotifySocket socket;

    const auto service = make_service_notifier(true);
    service->ready("registering(start)");
    EXPECT_EQ(socket.next(), std::optional<std::string>("READY=1\nSTATUS=registering(start)"));
    service->status("refused(replaced)");
    EXPECT_EQ(socket.next(), std::optional<std::string>("STATUS=refused(replaced)"));
    service->watchdog_ping();
    EXPECT_EQ(socket.next(), std::optional<std::string>("WATCHDOG=1"));
    service->stopping();
    EXPECT_EQ(socket.next(), std::optional<std::string>("STOPPING=1"));
    // The variable says 20,000,000 microseconds, and half of that is 10 s.
    EXPECT_EQ(service->watchdog_interval(), std::optional<std::chrono::seconds>(10));

    const auto run = make_service_notifier(false);
    run->ready("active");
    run->watchdog_ping();
    // The messages before were each taken out by next(), so the queue was empty and a word from
    // this notifier would show.
    EXPECT_EQ(socket.next(), std::nullopt);
    EXPECT_EQ(run->watchdog_interval(), std::nullopt);
}

TEST(ServiceNotifiers, WithoutANotifySocketTheServiceOneIsQuietToo) {
    ::unsetenv("NOTIFY_SOCKET");
    ::setenv("WATCHDOG_USEC", "20000000", 1);
    ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
    const auto service = make_service_notifier(true);
    // The watchdog variables alone are not enough: without a socket to ping there is no interval
    // to keep.
    EXPECT_EQ(service->watchdog_interval(), std::nullopt);
    service->ready("active");  // must not fail without a socket
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
}

}  // namespace
}  // namespace telvoro
