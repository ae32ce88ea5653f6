/*
 * Runs the daemon supervisor end to end against a scripted daemon in a folder of its own. A test
 * writes a plan for the daemon, starts the supervisor, polls its published state until a condition
 * holds, and then compares that state with what the daemon recorded, the files on disk, the
 * captured log and the notices. The plan has to be in place before the start, since the daemon may
 * run at once. Long delays are crossed by moving a skewed clock and letting the supervisor make
 * one pass, while short ones run in real time. Most scenarios go through one fixture; those that
 * need several runs or other paths build their own configuration.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "vip/vipd_supervisor.h"
#include "vipd_fixture.h"

namespace telvoro::testing {
namespace supervisor_test {

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The mask drops the file type bits, so a regular file whose st_mode is 0100600 compares equal to
// 0600.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

// Asks for the state name and the up flag together; tests that count restarts look at the name and
// the number of starts instead.
bool running_up(const VipdPublishedState& s) { return s.state == "running" && s.up; }

class SupervisorTest : public ::testing::Test {
protected:
    // Starts a supervisor on the fixture's folder, sessions and clock. The daemon's plan must be
    // written first. A failed start is recorded as a test failure and gives a null handle.
    std::shared_ptr<VipdControl> start(VipdTimings timings = quick_timings()) {
        auto config = daemon.config(sessions);
        config.timings = timings;
        // The configuration keeps only a pointer, so the clock has to outlive the supervisor; as a
        // fixture member it does, because the handle is a local of the test body.
        config.clock = &clock;
        // The callback may run while the test body reads the lines, hence the lock. The view is
        // copied into a string because it owns no bytes.
        auto control = start_vipd_supervisor(std::move(config), [this](std::string_view line) {
            std::lock_guard lock(lines_mutex);
            lines.emplace_back(line);
        });
        EXPECT_TRUE(control.has_value());
        return control ? *control : nullptr;
    }

    // Members are destroyed in reverse order, so the log capture goes last and still stands while
    // the others are torn down.
    LogCapture log;
    SkewedClock clock;
    DaemonFolder daemon;
    // Shared with the configuration, so a test can script failures before the start and read the
    // recorded calls afterwards.
    std::shared_ptr<ScriptedSessions> sessions = std::make_shared<ScriptedSessions>();
    // Guards lines, which the output callback fills.
    std::mutex lines_mutex;
    std::vector<std::string> lines;
};

TEST_F(SupervisorTest, StartsWithSecretsInItsEnvironmentAndStopsInOrder) {
    // A dash in the exit list stands for a run that does not end by itself, so this daemon stays
    // up until it is stopped.
    daemon.plan("exit=-\nline=[12:00:00] bridge connected\n");
    auto control = start();
    ASSERT_TRUE(wait_state(*control, running_up));
    const auto state = read_vipd_supervisor_state(*control);
    EXPECT_EQ(state.last_cause, "start");
    EXPECT_EQ(state.session, "sess-1");
    // The bridge flag follows from the daemon's output line, which can arrive after the state is
    // already running, so it is polled for and not taken from the copy read above.
    ASSERT_TRUE(wait_until([&] { return read_vipd_supervisor_state(*control).bridge_connected; }));

    const auto starts = daemon.starts();
    ASSERT_EQ(starts.size(), 1u);
    const std::string& start_line = starts[0];
    EXPECT_TRUE(has(start_line, "stdin=fifo-rdwr ")) << start_line;
    // The fourth and fifth arguments are bare dashes: the session hash and the auth key travel in
    // the environment, checked next. An old build gets hash-1 and auth-key in these same two
    // places.
    EXPECT_TRUE(has(start_line, "args=user-1|dev-1|sess-1|-|-||choice|network ")) << start_line;
    for (std::string_view entry : {"TEL_VIP_WORKER_URL=ws://bridge.test;", "TEL_VIPD_STAY=1;", "TEL_VIP_PEERS=off;",
                                   "TEL_VIP_SESSION_HASH=hash-1;", "TEL_VIP_AUTH=auth-key;"}) {
        EXPECT_TRUE(has(start_line, entry)) << entry;
    }
    EXPECT_FALSE(has(start_line, "TEL_VIP_LUMOLINK_FILE")) << "the Lumo Link switch is off";

    // The pid is taken from the daemon's own record, so the pid file can be checked against it and
    // the process can still be looked up once that file is gone.
    const pid_t pid = daemon.started_pids()[0];
    EXPECT_EQ(slurp(daemon.paths().pid), std::to_string(pid) + "\n");
    // The session file identifies the key by sixteen hex digits, so the text auth-key does not
    // appear in it.
    EXPECT_EQ(slurp(daemon.paths().session),
              "user-1|dev-1|sess-1|hash-1||choice|network|auth=5cdc58b1f3695360|worker=ws://bridge.test\n");
    // The pid, session and log files must be open to their owner only, whatever the umask of the
    // test run.
    EXPECT_EQ(mode_of(daemon.paths().pid), 0600u);
    EXPECT_EQ(mode_of(daemon.paths().session), 0600u);
    EXPECT_EQ(mode_of(daemon.paths().log), 0600u);
    {
        // The block ends the lock before the stop below. The callback takes the same mutex, so
        // holding it while stopping could block a supervisor that still has a line to deliver.
        std::lock_guard lock(lines_mutex);
        ASSERT_FALSE(lines.empty()) << "the output-line callback sees the daemon's lines";
        EXPECT_EQ(lines[0], "[12:00:00] bridge connected");
    }

    stop_vipd_supervisor(*control);
    // The stop returns only when the daemon is gone and its pid and session files are removed, so
    // these checks need no polling.
    EXPECT_FALSE(process_exists(pid));
    EXPECT_FALSE(fs::exists(daemon.paths().pid));
    EXPECT_FALSE(fs::exists(daemon.paths().session));
    // The published state stays readable after the end, and last_end keeps the reason, which must
    // also be in the supervisor's own log.
    const auto last = read_vipd_supervisor_state(*control);
    EXPECT_EQ(last.state, "shut_down");
    EXPECT_EQ(last.last_end, "stopped: the agent is stopping");
    EXPECT_TRUE(has(slurp(daemon.paths().supervisor_log), "stopped: the agent is stopping"));
    const auto notices = take_vipd_notices(*control);
    // Exactly two notices, in order: a plain start and stop must not report a refusal in between.
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].kind, VipdNotice::Kind::Started);
    EXPECT_EQ(notices[1].kind, VipdNotice::Kind::Ended);
}

TEST_F(SupervisorTest, AnOldBuildTakesItsSecretsOnTheCommandLine) {
    // The usage text in the plan has places for the hash and the auth key, and this answer to the
    // probe is what makes the supervisor pass them as arguments.
    daemon.plan("exit=-\nusage=usage: tel-vipd <user> <device> <session> <hash> <auth>\n");
    auto control = start();
    ASSERT_TRUE(wait_state(*control, running_up));
    const std::string start_line = daemon.starts().at(0);
    EXPECT_TRUE(has(start_line, "args=user-1|dev-1|sess-1|hash-1|auth-key||choice|network ")) << start_line;
    // The key goes one way only: once it is an argument, it must not be in the environment too.
    EXPECT_FALSE(has(start_line, "TEL_VIP_AUTH="));
    EXPECT_TRUE(has(log.text(), "takes its session secrets on the command line only"));
    stop_vipd_supervisor(*control);
}

// A daemon that cannot answer its usage probe is not started at all: never
// with its secrets on the command line on a guess.
TEST_F(SupervisorTest, ADaemonThatHangsOnItsProbeIsNotStarted) {
    // The probe takes 3000 ms against a limit of 1000 ms, so it runs out with two seconds to spare
    // even when timing is loose.
    daemon.plan("exit=-\nusage_sleep_ms=3000\n");
    auto timings = quick_timings();
    timings.usage_probe_limit = 1'000ms;
    auto control = start(timings);
    // The wait asks for a detail as well as the waiting state, so the reason compared next is
    // already published.
    ASSERT_TRUE(wait_state(*control, [](const auto& s) { return s.state == "waiting" && s.detail; }));
    EXPECT_EQ(read_vipd_supervisor_state(*control).detail,
              "not_started: it did not answer its usage probe within 1 s");
    EXPECT_TRUE(daemon.starts().empty());
    stop_vipd_supervisor(*control);
}

// As root, a daemon someone else could have swapped is neither probed nor
// started; once the path is root's alone again, the next start runs it.
TEST_F(SupervisorTest, AsRootADaemonSomeoneElseCouldHaveWrittenIsNotRun) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
    daemon.plan("exit=-\n");
    const fs::path bin = daemon.executable().parent_path();
    // The folder changes hands, not the program: whoever owns the folder can replace the file in
    // it, so the file's own owner is not enough.
    ASSERT_EQ(::chown(bin.c_str(), 65533, 65533), 0);
    auto control = start();
    ASSERT_TRUE(wait_state(*control, [](const auto& s) { return s.state == "waiting" && s.detail; }));
    const std::string why = "the agent runs as root and " + bin.string() + " does not belong to root";
    EXPECT_EQ(read_vipd_supervisor_state(*control).detail, "not_started: " + why);
    EXPECT_TRUE(has(log.text(), "tel-vipd could not be started (" + daemon.executable().string() + "): " + why))
        << log.text();
    EXPECT_TRUE(daemon.starts().empty());
    // The ownership check comes before the session request, so no session is spent on a daemon
    // that will not be run.
    EXPECT_TRUE(sessions->calls().empty());

    ASSERT_EQ(::chown(bin.c_str(), 0, 0), 0);
    // An hour on the skewed clock makes the next attempt due, and the single pass lets the
    // supervisor make it without a real wait.
    clock.advance(std::chrono::hours(1));
    ASSERT_TRUE(pass_one_loop(*control, daemon.executable()));
    ASSERT_TRUE(wait_state(*control, running_up));
    // One start in all, which shows that the earlier refused attempt did not run the program.
    EXPECT_EQ(daemon.starts().size(), 1u);
    stop_vipd_supervisor(*control);
}

// As root, a daemon folder another account could change is left alone: no
// session is asked for, nothing is started, rotated or made there, the
// supervisor's own log neither, the log is told once and the state says why.
// Root's folder again, and the next start runs the daemon.
TEST_F(SupervisorTest, AsRootAFolderAnotherAccountCouldChangeIsLeftAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
    daemon.plan("exit=-\n");
    // The daemon's folder lies two levels below home, so handing over home alone tests that the
    // folders above it are checked too.
    const fs::path home = daemon.root() / "home";
    const fs::path folder = home / "telvoro" / "virtualip";
    // Written while the path is still root's. It is the witness for rotation: untouched as long as
    // the folder is refused, moved aside by the first real start.
    put(folder / "virtualip.log", "an earlier run's lines\n");
    ASSERT_EQ(::chown(home.c_str(), 65533, 65533), 0);
    auto config = daemon.config(sessions);
    // The state paths must point below home, which the fixture's start() does not do, so the
    // supervisor is started directly here.
    config.paths = build_vipd_state_paths(folder);
    config.clock = &clock;
    auto control = start_vipd_supervisor(std::move(config), {});
    ASSERT_TRUE(control);
    ASSERT_TRUE(wait_state(**control, [](const auto& s) { return s.state == "waiting" && s.detail; }));
    // Brings on a second attempt while the folder is still refused; without it, the count of one
    // log message below would not show that repeats are kept quiet.
    clock.advance(std::chrono::hours(1));
    ASSERT_TRUE(pass_one_loop(**control, daemon.executable()));

    // The reason names both the folder that is refused and the one above it whose owner causes
    // this.
    const std::string why = "the agent runs as root and " + folder.string() + " is not root's alone: " +
                            home.string() + " belongs to uid 65533";
    EXPECT_EQ(read_vipd_supervisor_state(**control).detail, "not_started: " + why);
    EXPECT_EQ(log.count("tel-vipd is not started: " + why), 1u) << log.text();
    EXPECT_TRUE(daemon.starts().empty());
    EXPECT_TRUE(sessions->calls().empty());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // The listing must hold the old log alone: a rotated copy, a pid file or the supervisor's own
    // log would each add a name.
    EXPECT_EQ(names, std::vector<std::string>{"virtualip.log"});
    EXPECT_EQ(slurp(folder / "virtualip.log"), "an earlier run's lines\n");

    ASSERT_EQ(::chown(home.c_str(), 0, 0), 0);
    clock.advance(std::chrono::hours(1));
    ASSERT_TRUE(pass_one_loop(**control, daemon.executable()));
    ASSERT_TRUE(wait_state(**control, running_up));
    EXPECT_EQ(daemon.starts().size(), 1u);
    // The first permitted start moves the earlier run's lines to the .1 file before the daemon
    // gets a new log.
    EXPECT_EQ(slurp(folder / "virtualip.log.1"), "an earlier run's lines\n");
    stop_vipd_supervisor(**control);
}

// One way for the first run to end and what the restart must show for it: the published cause, how
// the second session was obtained and the refusal reported, if one is.
struct EndCase {
    int code;
    const char* cause;
    const char* session_kind;  // how the restart got its session
    // Empty means that no refusal notice may appear, except for code 13, whose notice is checked
    // by its bridge_unreachable flag.
    std::optional<BridgeRefusal> refusal;
};

TEST_F(SupervisorTest, EachExitCodeRestartsWithItsCause) {
    const std::vector<EndCase> cases{
        {0, "exited_clean", "current", std::nullopt},
        {3, "crashed", "current", std::nullopt},
        {1, "start_error", "remint", std::nullopt},
        {10, "session_invalid", "remint", BridgeRefusal{BridgeRefusal::NewSession{}}},
        {11, "auth_refused", "remint", BridgeRefusal{BridgeRefusal::Reauth{ReauthKind::AuthRefused}}},
        {13, "bridge_unreachable", "remint", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // A new folder and provider for each case, so the starts and session calls counted below
        // belong to this exit code alone.
        DaemonFolder folder;
        // The first run ends with the code after 50 ms and the second stays. For code 3 the plan
        // reads exit=3,- and the restart must show crashed, a current session and the end "exited
        // with code 3".
        folder.plan(fmt::format("exit={},-\nafter_ms=50\n", c.code));
        auto provider = std::make_shared<ScriptedSessions>();
        auto config = folder.config(provider);
        // The start_error case, code 1, has a delay of its own; 100 ms keeps its restart well
        // inside the wait.
        config.timings.start_error_delay = 100ms;
        auto control = start_vipd_supervisor(std::move(config), {});
        ASSERT_TRUE(control);
        // Two starts are asked for because the first run is also in the running state for a moment
        // and has no restart cause yet.
        ASSERT_TRUE(wait_state(**control, [](const auto& s) { return s.starts == 2 && s.state == "running"; }));
        const auto state = read_vipd_supervisor_state(**control);
        EXPECT_EQ(state.last_cause, c.cause);
        EXPECT_EQ(state.last_end, fmt::format("exited with code {}", c.code));
        // Call 0 belongs to the first start and call 1 to the restart.
        EXPECT_EQ(provider->calls().at(1), c.session_kind);
        const auto notices = take_vipd_notices(**control);
        std::optional<VipdRefusalNotice> refusal;
        // Started and Ended notices are in the same list, so the refusal is picked out by kind; if
        // there were several, the last would count.
        for (const auto& n : notices) {
            if (n.kind == VipdNotice::Kind::Refusal) refusal = n.refusal;
        }
        if (c.code == 13) {
            ASSERT_TRUE(refusal);
            EXPECT_TRUE(refusal->bridge_unreachable);
        } else if (c.refusal) {
            ASSERT_TRUE(refusal);
            EXPECT_EQ(refusal->refusal, *c.refusal);
        } else {
            EXPECT_FALSE(refusal);
        }
        stop_vipd_supervisor(**control);
    }
}

TEST_F(SupervisorTest, ARefusalLineDecidesTheCauseOfAnOrdinaryEnd) {
    // Exit code 0 alone gives exited_clean and the current session, as in the table above. The 401
    // line printed before the end must turn that into auth_refused and a reminted session.
    daemon.plan("exit=0,-\nafter_ms=50\nline=bridge: worker refused this session for good (401 Unauthorized)\n");
    auto control = start();
    ASSERT_TRUE(wait_state(*control, [](const auto& s) { return s.starts == 2 && s.state == "running"; }));
    EXPECT_EQ(read_vipd_supervisor_state(*control).last_cause, "auth_refused");
    EXPECT_EQ(sessions->calls().at(1), "remint");
    stop_vipd_supervisor(*control);
}

TEST_F(SupervisorTest, ReplacedHoldsUntilTheNextCheck) {
    daemon.plan("exit=14,-\nafter_ms=50\n");
    auto control = start();
    ASSERT_TRUE(wait_state(*control, [](const auto& s) { return s.state == "held"; }));
    EXPECT_EQ(read_vipd_supervisor_state(*control).detail, "replaced");
    // An hour would bring on any retry that was merely delayed, so the unchanged start count shows
    // that the hold has no time limit of that order.
    clock.advance(std::chrono::hours(1));
    ASSERT_TRUE(pass_one_loop(*control, daemon.executable()));
    EXPECT_EQ(daemon.starts().size(), 1u) << "a replaced daemon is not restarted on its own";

    // Waiting for the state is the check that lifts the hold. The outer result says whether the
    // wait succeeded, the inner flag whether it saw a new start.
    auto waited = wait_for_vipd_state(*control, 5s);
    ASSERT_TRUE(waited.has_value()) << waited.error();
    EXPECT_TRUE(*waited) << "the wait saw a new start";
    // The start after the hold counts as an ordinary one, so its cause is start again.
    EXPECT_EQ(read_vipd_supervisor_state(*control).last_cause, "start");
    stop_vipd_supervisor(*control);
}

TEST_F(SupervisorTest, QuickEndsDoubleTheDelayBeforeTheNextStart) {
    // Three runs that end after 10 ms and a fourth that stays: four starts, and so three gaps to
    // measure.
    daemon.plan("exit=0,0,0,-\nafter_ms=10\n");
    auto timings = quick_timings();
    // The delay doubles with each quick end: 200 ms, then 400 ms, then 800 ms, which are the lower
    // bounds checked below.
    timings.end_delay_base = 200ms;
    auto control = start(timings);
    std::vector<std::chrono::steady_clock::time_point> seen;
    for (std::size_t n = 1; n <= 4; ++n) {
        ASSERT_TRUE(wait_until([&] { return daemon.starts().size() >= n; }, 5s));
        // Taken from the real steady clock, because these delays are really waited out and the
        // skewed clock is not moved here.
        seen.push_back(std::chrono::steady_clock::now());
    }
    const auto gap = [&](int i) { return seen[i + 1] - seen[i]; };
    EXPECT_GE(gap(0), 200ms);
    EXPECT_GE(gap(1), 400ms);
    EXPECT_GE(gap(2), 800ms);
    EXPECT_LT(gap(0), gap(2));
    stop_vipd_supervisor(*control);
}

TEST_F(SupervisorTest, AStoppedStatusStampMeansItHangs) {
    // One second past the 180 s limit set below, so the stamp is too old from the first look while
    // the process itself is alive and says it is connected.
    const auto stale = std::time(nullptr) - 181;
    daemon.plan(fmt::format("exit=-\nstatus=connected\nstatus_stamp={}\n", stale));
    auto timings = quick_timings();
    timings.hung_after = 180'000ms;
    auto control = start(timings);
    // The cause belongs to the restart, so reaching hung means that the stalled daemon has already
    // been replaced.
    ASSERT_TRUE(wait_state(*control, [](const auto& s) { return s.last_cause == "hung"; }));
    EXPECT_TRUE(has(log.text(), "tel-vipd: its status stamp stopped (hung) - restarting it"));
    stop_vipd_supervisor(*control);
}

TEST_F(SupervisorTest, ADaemonThatIgnoresTermIsKilledAfterTheGrace) {
    daemon.plan("exit=-\nignore_term=1\n");
    auto control = start();
    ASSERT_TRUE(wait_state(*control, running_up));
    const pid_t pid = daemon.started_pids().at(0);
    const auto before = std::chrono::steady_clock::now();
    stop_vipd_supervisor(*control);
    // The daemon ignores the polite signal, so a stop that returned sooner would have killed it
    // without its grace. Only a lower bound is set, which a slow machine cannot break.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 500ms);
    EXPECT_FALSE(process_exists(pid));
}

TEST_F(SupervisorTest, NoSessionRetriesWithGrowingDelaysAndOneWarning) {
    // Three failures are queued before the start; the fourth request succeeds, which gives the
    // four calls counted below.
    sessions->fail_next(VipdSessionError{VipdSessionError::Kind::Unreachable, 0, {}, "curl exit 7: refused"}, 3);
    daemon.plan("exit=-\n");
    auto control = start();
    ASSERT_TRUE(wait_state(*control, [](const auto& s) {
        return s.detail == "no_session: user_getsession unreachable: curl exit 7: refused";
    }));
    ASSERT_TRUE(wait_state(*control, running_up));
    EXPECT_EQ(sessions->calls().size(), 4u);
    const std::string text = log.text();
    const auto first = text.find("tel-vipd not started: user_getsession unreachable");
    ASSERT_NE(first, std::string::npos);
    // The second search begins one character after the first hit and uses a shorter text, so a
    // repeated warning with another reason would be found too.
    EXPECT_EQ(text.find("tel-vipd not started", first + 1), std::string::npos) << "warned once";
    const auto notices = take_vipd_notices(*control);
    ASSERT_FALSE(notices.empty());
    // An unreachable session service is reported as a passing network fault, not as a refusal of
    // the account, and this notice comes before any start.
    EXPECT_EQ(notices[0].refusal->refusal,
              (BridgeRefusal{BridgeRefusal::Transient{TransientCause::NetworkDown, std::nullopt}}));
    stop_vipd_supervisor(*control);
}

TEST_F(SupervisorTest, HandOverLeavesTheDaemonRunningWithItsFiles) {
    daemon.plan("exit=-\n");
    auto control = start();
    ASSERT_TRUE(wait_state(*control, running_up));
    const pid_t pid = daemon.started_pids().at(0);
    hand_over_vipd(*control);
    // The published state is the same as after a stop; what differs is that the process and its
    // two files remain for the next agent run.
    EXPECT_EQ(read_vipd_supervisor_state(*control).state, "shut_down");
    EXPECT_TRUE(process_exists(pid));
    EXPECT_TRUE(fs::exists(daemon.paths().pid));
    EXPECT_TRUE(fs::exists(daemon.paths().session));
    EXPECT_TRUE(has(slurp(daemon.paths().supervisor_log), "handed over to the next agent run (session sess-1"));
    control.reset();  // releasing the handle after a hand-over stops nothing
    // No supervisor is left to end this daemon, so the test has to kill it once this check is
    // done.
    EXPECT_TRUE(process_exists(pid));
    ::kill(pid, SIGKILL);
}

TEST_F(SupervisorTest, AWakeRefreshesADaemonThatIsNotBridgeConnected) {
    daemon.plan("exit=-\nline=bridge connect failed: timeout\n");
    auto timings = quick_timings();
    // Within the 10-min limit of not being bridge connected and the 15-min self-check.
    timings.wake_min_age = 60s;
    auto control = start(timings);
    ASSERT_TRUE(wait_state(*control, running_up));
    auto young = prepare_vipd_for_wake(*control, 100ms);
    ASSERT_FALSE(young.has_value());
    // Below the 60 s minimum age a wake fails without a restart, so a daemon that has only just
    // started gets time to connect.
    EXPECT_EQ(read_vipd_supervisor_state(*control).refreshes, 0u);
    // Takes the daemon's age to the minimum, so the next wake may restart it.
    clock.advance(60s);
    // The whole wait runs out (the daemon never connects): long enough for a
    // loaded machine to restart it.
    auto old = prepare_vipd_for_wake(*control, 5s);
    ASSERT_FALSE(old.has_value());
    EXPECT_EQ(old.error(), "tel-vipd was restarted for this wake but not bridge connected within 5 s");
    // One refresh for the whole wait: the replacement does not connect either, but it is not
    // restarted again for the same wake.
    EXPECT_EQ(read_vipd_supervisor_state(*control).refreshes, 1u);
    stop_vipd_supervisor(*control);
}

TEST_F(SupervisorTest, ANetworkChangeRefreshesOnlyADaemonWithoutClients) {
    auto timings = quick_timings();
    timings.settle = 100ms;
    for (const bool with_client : {false, true}) {
        SCOPED_TRACE(with_client);
        DaemonFolder folder;
        // The status line announces one client, which is the only difference between the two runs.
        folder.plan(with_client ? "exit=-\nline=TEL_VIP_STATUS {\"event\":\"assigned\",\"client\":1}\n" : "exit=-\n");
        auto config = folder.config(std::make_shared<ScriptedSessions>());
        config.timings = timings;
        config.clock = &clock;
        auto control = start_vipd_supervisor(std::move(config), {});
        ASSERT_TRUE(control);
        ASSERT_TRUE(wait_state(**control, running_up));
        if (with_client) {
            // The client must be counted before the network change is sent; otherwise the change
            // could be judged while the count is still zero.
            ASSERT_TRUE(wait_state(**control, [](const auto& s) { return s.clients == 1; }));
        }
        (*control)->send(vipd_event::NetworkChanged{});
        if (with_client) {
            ASSERT_TRUE(pass_one_loop(**control, folder.executable()));  // the change is taken
            // To show that nothing happens, the settling time must be over for certain: 100 ms
            // plus one second, followed by another full pass.
            clock.advance(timings.settle + 1s);
            ASSERT_TRUE(pass_one_loop(**control, folder.executable()));  // and settled
            EXPECT_EQ(read_vipd_supervisor_state(**control).refreshes, 0u);
            EXPECT_EQ(read_vipd_supervisor_state(**control).starts, 1u);
        } else {
            // Without clients the refresh itself is the sign, so it is enough to wait for the
            // restart's cause.
            ASSERT_TRUE(wait_state(**control, [](const auto& s) { return s.last_cause == "network_changed"; }));
            EXPECT_EQ(read_vipd_supervisor_state(**control).refreshes, 1u);
            EXPECT_TRUE(has(slurp(folder.paths().supervisor_log), "refreshed after a network change (network_changed)"));
        }
        stop_vipd_supervisor(**control);
    }
}


// The supervisor's end (the agent's stop, or its hand-over) does not wait for
// a session request to a service that never answers: curl, given the
// product's limits (30 s for the run, 20 s for curl's own), ends with its
// group and nothing is reported as a failed start.
TEST(VipdSupervisorStop, ItsEndCutsASessionRequestUnderWay) {
    for (const bool hand_over : {false, true}) {
        SCOPED_TRACE(hand_over ? "hand-over" : "stop");
        LogCapture log;
        DaemonFolder folder;
        const fs::path curl = folder.root() / "curl";
        const fs::path pid_file = folder.root() / "curl.pid";
        put(curl, "#!/bin/sh\necho $$ > '" + pid_file.string() + ".tmp'\nmv '" + pid_file.string() + ".tmp' '" +
                      pid_file.string() + "'\nexec sleep 600\n");
        fs::permissions(curl, fs::perms::owner_all);
        VipdSessionSettings settings;
        settings.api_url = "http://127.0.0.1:9/api/";
        settings.auth_key = "pub-key";
        settings.user_id = "user-1";
        settings.worker_url = "ws://127.0.0.1:9/bridge";
        settings.curl = curl.string();
        // The 15 s bound below means something only while the request's own limit is longer, so
        // the default is pinned here.
        ASSERT_EQ(settings.run_limit, 30s);
        auto control = start_vipd_supervisor(folder.config(std::make_shared<VipdSessionSource>(settings)), {});
        ASSERT_TRUE(control);
        // The end has to hit a request that is really running; ending earlier would prove nothing
        // about cutting it short.
        ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file); }));
        const pid_t pid = std::stoi(slurp(pid_file));

        const auto began = std::chrono::steady_clock::now();
        hand_over ? hand_over_vipd(**control) : stop_vipd_supervisor(**control);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
        EXPECT_FALSE(process_exists(pid)) << "curl still runs";
        EXPECT_EQ(log.count("tel-vipd not started"), 0u) << log.text();
        EXPECT_TRUE(folder.starts().empty());
    }
}

}  // namespace supervisor_test
}  // namespace telvoro::testing
