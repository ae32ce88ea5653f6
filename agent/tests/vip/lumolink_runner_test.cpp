#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"
#include "vip/lumolink_fakes.h"
#include "vip/lumolink_launcher.h"
#include "vip/lumolink_runner.h"

namespace telvoro {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScriptedRequester;
using testing::TempDir;

// One allowed network with one online device. Alias 4 and device far-a also give the "4-fara" in
// the file names used further down.
constexpr const char* kOneCarried =
    R"({"links":[{"network_id":10,"subnets":["10.0.4.0/24"],"alias":4,"link_allowed":true,
        "devices":[{"install_id":"far-a","position":1,"online":true}]}]})";
// The same network with its one device offline, so the set is valid but nothing can carry it.
constexpr const char* kNoneOnline =
    R"({"links":[{"network_id":10,"subnets":["10.0.4.0/24"],"alias":4,"link_allowed":true,
        "devices":[{"install_id":"far-a","position":1,"online":false}]}]})";

// The options built here capture the fixture and point at its clock, so a runner must not outlive
// the test that made it. The paths are worked out from base when make is called, so a test that
// moves base has to do so first.
class Runner : public ::testing::Test {
protected:
    std::shared_ptr<LumoLinkRunner> make(bool run_links = false) {
        LumoLinkRunnerOptions options;
        // Whatever the context and session, the runner gets the one scripted requester, so a test
        // can change the next answer and read the calls made.
        options.requester_factory = [this](const BridgeContext&, const BridgeSession&, std::stop_token) { return requester; };
        // Counts the reads, which lets a test tell a remembered switch value from a fresh one.
        options.enabled_reader = [this] {
            ++enabled_reads;
            return enabled;
        };
        options.own_install_id = "me";
        options.settings.runtime_dir = base / "run";
        options.settings.log_dir = base / "log";
        options.settings.table_path = base / "vip" / "lumolink.json";
        options.settings.clock = &clock;
        options.run_links = run_links;
        return std::make_shared<LumoLinkRunner>(std::move(options));
    }
    // Does one fetch without a thread. The flag is raised by hand because run_lumolink_runner is
    // called directly, and it has to be lowered again on success, failure and refusal alike, or
    // later fetches would be turned away. A failed ASSERT here leaves this helper, not the calling
    // test.
    void fetch(const std::shared_ptr<LumoLinkRunner>& runner) {
        ASSERT_TRUE(on_lumolink_changed(*runner, LumoLinkCause::Pushed));
        runner->fetching = true;
        run_lumolink_runner(*runner, requester);
        EXPECT_FALSE(runner->fetching.load());
    }

    LogCapture log;
    TempDir dir{"lumolink-runner"};
    // Initialised from dir, so it has to stay declared after it.
    std::filesystem::path base = dir.path();  // where the link files' folders lie
    FakeClock clock;
    std::shared_ptr<ScriptedRequester> requester = std::make_shared<ScriptedRequester>();
    bool enabled = true;
    int enabled_reads = 0;
};

TEST_F(Runner, PeriodicCheckKeepsTheFiveMinuteCadence) {
    auto runner = make();
    EXPECT_TRUE(on_lumolink_changed(*runner, LumoLinkCause::Welcomed));
    // The welcome starts the five minutes even though no fetch is run here: 299 s is too early,
    // and the next second makes it 300.
    clock.advance(299s);
    EXPECT_FALSE(on_lumolink_changed(*runner, LumoLinkCause::Periodic));
    clock.advance(1s);
    EXPECT_TRUE(on_lumolink_changed(*runner, LumoLinkCause::Periodic));
    // A push fetches at once; none while a fetch runs.
    EXPECT_TRUE(on_lumolink_changed(*runner, LumoLinkCause::Pushed));
    runner->fetching = true;
    EXPECT_FALSE(on_lumolink_changed(*runner, LumoLinkCause::Pushed));
    // The stop is set before fetching is cleared, so the refusal that follows can come from the
    // stop alone.
    runner->stop = true;
    runner->fetching = false;
    EXPECT_FALSE(on_lumolink_changed(*runner, LumoLinkCause::Pushed));
}

TEST_F(Runner, SwitchedOffIgnoresAndSaysSoOnce) {
    enabled = false;
    auto runner = make();
    // A welcome or a periodic check is turned away silently. A push is what gets the log line, and
    // two pushes produce it once.
    EXPECT_FALSE(on_lumolink_changed(*runner, LumoLinkCause::Welcomed));
    EXPECT_FALSE(on_lumolink_changed(*runner, LumoLinkCause::Periodic));
    EXPECT_FALSE(log.has("ignored"));
    EXPECT_FALSE(on_lumolink_changed(*runner, LumoLinkCause::Pushed));
    EXPECT_FALSE(on_lumolink_changed(*runner, LumoLinkCause::Pushed));
    EXPECT_EQ(log.count("lumoLinkChanged ignored: lumolink.enabled is off"), 1u);
    // Four calls at the same clock time share one reading of the switch. Moving the clock by 60 s
    // makes the next call read it again and find it on.
    EXPECT_EQ(enabled_reads, 1);  // read once a minute at most
    enabled = true;
    clock.advance(60s);
    EXPECT_TRUE(on_lumolink_changed(*runner, LumoLinkCause::Pushed));

    // The text is compared without regard to case or surrounding blanks, and with no value at all
    // the switch counts as on.
    EXPECT_FALSE(lumolink_switch_on(" OFF "));
    EXPECT_FALSE(lumolink_switch_on("0"));
    EXPECT_TRUE(lumolink_switch_on("yes"));
    EXPECT_TRUE(lumolink_switch_on(std::nullopt));
}

TEST_F(Runner, FailuresBackOffAndSuccessEndsIt) {
    auto runner = make();
    requester->answer("/getLumoLinks", 503, "{}");
    std::vector<std::int64_t> delays;
    // Five failures in a row walk through the delays 15, 30, 60 and 300 s, and the fifth stays at
    // 300.
    for (int i = 0; i < 5; ++i) {
        fetch(runner);
        delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(*runner->fetch.next_fetch_at - clock.now()).count());
        // Stops one second short of the due time, where the periodic check must still refuse. The
        // last second then brings the clock to the due time for the next round.
        clock.advance(std::chrono::seconds(delays.back() - 1));
        EXPECT_FALSE(on_lumolink_changed(*runner, LumoLinkCause::Periodic));
        clock.advance(1s);
    }
    EXPECT_EQ(delays, (std::vector<std::int64_t>{15, 30, 60, 300, 300}));
    EXPECT_EQ(log.count("lumolink: getLumoLinks failed: HTTP 503"), 5u);
    EXPECT_EQ(log.count("lumolink: getLumoLinks failed - fetching again in 15 s (backing off to 5 min)"), 1u);
    // The shorter search text covers the longer delays too: the first back-off is announced and
    // the later ones are not, although each failure has its own line.
    EXPECT_EQ(log.count("fetching again"), 1u);
    EXPECT_EQ(requester->calls_to("/getLumoLinks").front(), R"({"agentVersion":"1.2.54"})");

    requester->answer("/getLumoLinks", 200, kOneCarried);
    fetch(runner);
    // A success clears the due time, so the periodic check goes by the five-minute cadence again
    // and the old delay has no effect.
    EXPECT_FALSE(runner->fetch.next_fetch_at.has_value());
    EXPECT_TRUE(log.has("lumolink: every wanted network is carried - back to the 5-min fetch"));
    EXPECT_TRUE(log.has("lumolink: start link network 10 -> far-a"));
    EXPECT_TRUE(std::filesystem::exists(dir / "vip" / "lumolink.json"));
}

// As root, link files' folders another account could change are left alone:
// nothing is fetched or started, no table is written, a state file left there
// is neither read nor removed, and the log is told once. Root's folders again,
// and it all runs.
TEST_F(Runner, AsRootFoldersAnotherAccountCouldChangeRunNoLink) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
    // Only this upper folder changes hands. The folders for the link files below it stay root's,
    // so the refusal shows that the owners further up the path count as well.
    const std::filesystem::path home = dir / "home";
    base = home / "telvoro";
    testing::put(base / "run" / "4-fara.state", R"({"pid": 1})");
    ASSERT_EQ(::chown(home.c_str(), 65533, 65533), 0);
    requester->answer("/getLumoLinks", 200, kOneCarried);
    // This runner is asked to run links, so the missing worker below is due to the folder's owner
    // and not to the option.
    auto runner = make(true);
    // Two fetches, so that the single log line can be checked. fetch also makes sure that the flag
    // is lowered when the runner refuses.
    fetch(runner);
    fetch(runner);
    EXPECT_TRUE(requester->calls_to("/getLumoLinks").empty());
    EXPECT_FALSE(runner->worker.joinable());
    EXPECT_FALSE(std::filesystem::exists(base / "vip" / "lumolink.json"));
    EXPECT_TRUE(std::filesystem::exists(base / "run" / "4-fara.state"));
    EXPECT_EQ(log.count("lumolink: no link process is started: the agent runs as root and " + (base / "vip").string() +
                        " is not root's alone: " + home.string() + " belongs to uid 65533"),
              1u)
        << log.text();

    // The same runner recovers without being rebuilt, so the folders are looked at again on a
    // later fetch and the refusal is not remembered.
    ASSERT_EQ(::chown(home.c_str(), 0, 0), 0);
    fetch(runner);
    EXPECT_EQ(requester->calls_to("/getLumoLinks").size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(base / "vip" / "lumolink.json"));
    // The runner is stopped before the folder is looked at. By then the leftover state file is
    // gone, which it was not while the folder belonged to someone else.
    stop_lumolink_runner(*runner);
    EXPECT_FALSE(std::filesystem::exists(base / "run" / "4-fara.state"));
}

TEST_F(Runner, NoCarrierOnlineBacksOffAndNotThereYetEndsIt) {
    auto runner = make();
    // The answer is a good 200, yet with no device online for the network it starts the same
    // back-off as a failed call.
    requester->answer("/getLumoLinks", 200, kNoneOnline);
    fetch(runner);
    EXPECT_TRUE(log.has("lumolink: a wanted network has no carrier online - fetching again in 15 s (backing off to 5 min)"));
    EXPECT_TRUE(log.has("lumolink: network 10: no responsible device online"));
    ASSERT_TRUE(runner->fetch.next_fetch_at.has_value());

    // A 404 is taken to mean that the bridge does not offer this call yet. It clears the back-off
    // instead of lengthening it, and two such answers leave one log line.
    requester->answer("/getLumoLinks", 404, "");
    clock.advance(15s);
    fetch(runner);
    fetch(runner);
    EXPECT_FALSE(runner->fetch.next_fetch_at.has_value());
    EXPECT_EQ(log.count("lumolink: the bridge has no /getLumoLinks yet (404) - tried again later"), 1u);
}

TEST_F(Runner, UnusableAnswers) {
    struct Case {
        std::uint16_t status;
        const char* body;
        const char* failure;
    };
    // With "ok" false, the answer's own error text is logged if there is one, otherwise "not ok".
    // A decoding error names the place, as in links[0].alias for 300000, which is above 65535. A
    // repeated "links" key makes the answer unreadable.
    const Case cases[] = {
        {200, R"({"ok":false})", "not ok"},
        {200, R"({"ok":false,"error":"no such account"})", "no such account"},
        {200, "[1,2]", "the answer is not a JSON object"},
        {200, "not json", "the answer is not a JSON object"},
        {200, R"({"links":[{"alias":300000}]})", "unreadable answer: links[0].alias: expected an unsigned 16-bit integer"},
        {200, R"({"links":[],"links":[]})", "unreadable answer: "},
        {500, "{}", "HTTP 500"},
    };
    auto runner = make();
    for (const auto& c : cases) {
        requester->answer("/getLumoLinks", c.status, c.body);
        fetch(runner);
        EXPECT_TRUE(log.has(std::string("lumolink: getLumoLinks failed: ") + c.failure)) << c.body;
    }
    // Here there is no HTTP answer at all, and the requester's own message is passed on in the
    // failure line.
    requester->on("/getLumoLinks", [](const Json&) { return Result<LumoLinkAnswer>(fail("connect: refused")); });
    fetch(runner);
    EXPECT_TRUE(log.has("lumolink: getLumoLinks failed: connect: refused"));
}

// A runner that starts the fake link program for the links `requester` hands out.
LumoLinkRunnerOptions link_program_options(const TempDir& dir, std::shared_ptr<ScriptedRequester> requester,
                                           const Clock& clock, std::function<bool()> enabled) {
    LumoLinkRunnerOptions options;
    options.requester_factory = [requester](const BridgeContext&, const BridgeSession&, std::stop_token) { return requester; };
    options.enabled_reader = std::move(enabled);
    options.settings.runtime_dir = dir / "run";
    options.settings.log_dir = dir / "log";
    options.settings.table_path = dir / "vip" / "lumolink.json";
    // Keeps the address of the caller's clock, so the clock has to outlive the runner.
    options.settings.clock = &clock;
    options.launcher =
        std::make_shared<ProcessLinkLauncher>(std::string(TELVORO_TEST_FAKE_PROGRAMS_DIR) + "/fake_tel_link", 2s);
    // The worker wakes by real time, so it soon notices a fake clock that was moved or a switch
    // that was changed.
    options.worker_period = 20ms;
    return options;
}

// The whole road: a welcome fetches the set, the worker starts tel-link (the
// stand-in program) with a ticket, reads its direct path and reports it.
TEST(RunnerWithLinkProgram, WelcomeToDirectLink) {
    LogCapture log;
    TempDir dir("lumolink-e2e");
    auto requester = std::make_shared<ScriptedRequester>();
    requester->answer("/getLumoLinks", 200, kOneCarried);
    requester->answer("/lumoLinkTicket", 200, testing::good_ticket("l1.direct"));

    // Runs on the real clock because the test waits for a real process. With the start spacing at
    // zero, no time is lost before the first start.
    LumoLinkRunnerOptions options = link_program_options(dir, requester, real_clock(), [] { return true; });
    options.own_install_id = "me";
    options.settings.start_spacing = 0ms;
    auto runner = std::make_shared<LumoLinkRunner>(std::move(options));

    // The call hands the work to the runner's threads, so the result is awaited by polling the
    // reports the requester has received.
    lumolink_changed(runner, LumoLinkCause::Welcomed, BridgeContext{}, BridgeSession{});
    const bool direct = testing::wait_until([&] {
        for (const auto& body : requester->calls_to("/reportLumoLinkState")) {
            if (body.find(R"("state":"direct")") != std::string::npos) return true;
        }
        return false;
    });
    EXPECT_TRUE(direct) << log.text();
    // The file beside the link's state file shows the arguments the program received: the ticket
    // and the subnet as they came, and the signal address made for this link.
    const std::string args = testing::slurp(dir / "run" / "4-fara.state.args");
    EXPECT_NE(args.find("ticket=l1.direct\n"), std::string::npos) << args;
    EXPECT_NE(args.find("subnet=10.0.4.0/24\n"), std::string::npos) << args;
    EXPECT_NE(args.find("signal=wss://bridge.example:8443/signal?domain=owner1.dev-9.example\n"), std::string::npos);

    stop_lumolink_runner(*runner);
    EXPECT_TRUE(log.has("lumolink: link runner started"));
    std::lock_guard lock(runner->link_state.mutex);
    // An entry may remain in the map after the stop, but none may still hold a child process.
    for (const auto& [key, process] : runner->link_state.state.processes) EXPECT_FALSE(process.child);
}

// The runner's threads reach it by reference: letting go of the last handle
// ends it at once, with its threads joined and its links stopped.
TEST(RunnerWithLinkProgram, LettingGoOfTheRunnerEndsItsThreadsAndLinks) {
    LogCapture log;
    TempDir dir("lumolink-drop");
    auto requester = std::make_shared<ScriptedRequester>();
    requester->answer("/getLumoLinks", 200, kOneCarried);
    requester->answer("/lumoLinkTicket", 200, testing::good_ticket("l1.direct"));
    // Declared before the runner, so it is still there when the runner's threads are ended. It is
    // never moved, as a first start needs no time to pass.
    FakeClock clock;

    auto runner = std::make_shared<LumoLinkRunner>(link_program_options(dir, requester, clock, [] { return true; }));

    lumolink_changed(runner, LumoLinkCause::Pushed, BridgeContext{}, BridgeSession{});
    ASSERT_TRUE(testing::wait_until([&] { return log.has("started (pid"); })) << log.text();
    pid_t pid = 0;
    {
        // The worker changes the same map, so the pid is copied out under the lock. The lock's
        // scope ends before the runner is let go, since ending the runner has to join threads that
        // share this state.
        std::lock_guard lock(runner->link_state.mutex);
        for (const auto& [key, process] : runner->link_state.state.processes) {
            if (process.child) pid = static_cast<pid_t>(process.child->pid());
        }
    }
    // Also guards the kill below: pid 0 would address the test's own process group.
    ASSERT_GT(pid, 0);
    std::weak_ptr<LumoLinkRunner> weak = runner;
    runner.reset();
    // Were a thread to keep a shared handle, the reset would return with the runner still alive.
    EXPECT_TRUE(weak.expired()) << "a thread still holds the runner";
    // Signal 0 just asks whether the process exists. One that had exited without being waited for
    // would still be found, so this also shows that the child was collected.
    EXPECT_NE(::kill(pid, 0), 0) << "the link process runs on";
}

TEST(RunnerWithLinkProgram, SwitchingOffStopsEveryLink) {
    LogCapture log;
    TempDir dir("lumolink-off");
    auto requester = std::make_shared<ScriptedRequester>();
    requester->answer("/getLumoLinks", 200, kOneCarried);
    requester->answer("/lumoLinkTicket", 200, testing::good_ticket("l1.direct"));
    // Atomic because the runner's threads read it while the test changes it, and declared before
    // the runner because the reader holds a reference to it.
    std::atomic<bool> on{true};
    FakeClock clock;

    auto runner = std::make_shared<LumoLinkRunner>(link_program_options(dir, requester, clock, [&] { return on.load(); }));

    lumolink_changed(runner, LumoLinkCause::Pushed, BridgeContext{}, BridgeSession{});
    ASSERT_TRUE(testing::wait_until([&] { return log.has("started (pid"); })) << log.text();
    on = false;
    // No further lumolink_changed call is made: the running worker must notice the switch by
    // itself once its remembered value is a minute old.
    clock.advance(60s);  // the switch is read again
    ASSERT_TRUE(testing::wait_until([&] { return log.has("lumolink: lumolink.enabled is off - every link stopped"); }));
    EXPECT_TRUE(log.has("lumolink: stopping tel-link network 10 -> far-a (pid"));
    // With no link left, the table file must be gone as well, or it would go on naming sockets of
    // stopped links.
    EXPECT_FALSE(std::filesystem::exists(dir / "vip" / "lumolink.json"));
    stop_lumolink_runner(*runner);
}

}  // namespace
}  // namespace telvoro
