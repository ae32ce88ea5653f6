// The monitor tick on a fixture system tree with a clock the test sets.

#include "host/monitor/tick.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "fakes/temp_dir.h"

namespace telvoro {
namespace monitor_tick_test {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;
using testing::TempDir;
using Kind = ConnectionStateKind;

constexpr std::int64_t kHour = 1'699'999'200;  // a multiple of 3600
// This is 800 s into the hour, so ticks up to kT0 + 2799 belong to kHour and kT0 + 2800 is the
// first second of the next hour.
constexpr std::int64_t kT0 = kHour + 800;

// Fixture that stands in for the machine: the kernel's files under root_, volume sizes from
// space_, a scripts folder and a state folder, all inside one temporary folder. A test changes
// these between ticks and passes the time in itself, then looks at the MonitorState, the files the
// tick wrote, the log, or the reports collected in pushes_.
class Tick : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_ / "root";
        state_ = dir_ / "state";
        scripts_ = dir_ / "scripts";
        fs::create_directories(state_);
        fs::create_directories(scripts_);
        put(root_ / "proc/loadavg", "0.50 0.40 0.30 1/100 1234\n");
        put(root_ / "proc/mounts", "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /data ext4 rw 0 0\ntmpfs /tmp tmpfs rw 0 0\n");
        set_space("/", 1000, 500);
        set_space("/data", 1000, 400);
        // At 99.9 % used, this mount would set the hour's highest disk use if tmpfs were counted;
        // with it left out, /data leads with 60 %.
        set_space("/tmp", 1000, 1);
        write_cpu();
        set_memory(1000, 250);
        set_net(0, 0);
        // Sends the log to a file in the temporary folder, where log_lines reads it back.
        set_log_settings(LogSettings{(dir_ / "agent.log").string(), false, kLogSizeLimit, [] { return std::int64_t{0}; }});
    }
    // gtest calls this before the fixture's members are destroyed, so the log settings no longer
    // point into the temporary folder when temp_ goes.
    void TearDown() override { reset_log_settings(); }

    // One spelling per folder, with or without a final separator.
    static std::string key_of(const fs::path& path) {
        // For the mount "/" the joined path is root_ with a final separator, which normalising
        // keeps; dropping it makes the key equal to that of root_ itself. The size test leaves a
        // lone "/" as it is.
        std::string key = path.lexically_normal().string();
        while (key.size() > 1 && key.back() == '/') key.pop_back();
        return key;
    }
    void set_space(const std::string& mount, std::uint64_t total, std::uint64_t available) {
        // The lookup handed to the monitor takes the same mutex, so a size changed between ticks
        // cannot be half written when another thread reads it.
        std::lock_guard lock(space_mutex_);
        // relative_path drops the leading slash. Joining root_ with an absolute path would give
        // that path alone and lose the fixture's root.
        space_[key_of(root_ / fs::path(mount).relative_path())] = {total, available};
    }
    // The next sample's processor usage.
    void use_cpu(std::uint64_t pct) {
        // Each call adds 100 ticks in all, so pct is the busy share between this sample and the
        // one before. It has to be 100 or less, since the subtraction is unsigned and would wrap.
        busy_ += pct;
        idle_ += 100 - pct;
        write_cpu();
    }
    void write_cpu() {
        // Busy time sits in the first column and idle time in the fourth, the same for the total
        // and the single core. The boot time is 100 s before kHour, which makes the uptime 900 s
        // at kT0.
        put(root_ / "proc/stat", fmt::format("cpu  {} 0 0 {} 0 0 0 0 0 0\ncpu0 {} 0 0 {} 0 0 0 0 0 0\nbtime {}\n", busy_,
                                             idle_, busy_, idle_, kHour - 100));
    }
    // Swap stays at 60 of 100 kB used, whatever the caller sets for memory.
    void set_memory(std::uint64_t total_kb, std::uint64_t available_kb) {
        put(root_ / "proc/meminfo", fmt::format("MemTotal: {} kB\nMemAvailable: {} kB\nSwapTotal: 100 kB\nSwapFree: 40 kB\n",
                                                total_kb, available_kb));
    }
    void set_net(std::uint64_t rx, std::uint64_t tx) {
        // Received bytes are the first number after the interface and sent bytes the ninth. Both
        // interfaces get the same numbers, so counting loopback as well would show up as a doubled
        // total.
        put(root_ / "proc/net/dev",
            fmt::format("Inter-|   Receive |  Transmit\n face |bytes packets|bytes packets\n"
                        "    lo: {0} 0 0 0 0 0 0 0 {1} 0 0 0 0 0 0 0\n  eth0: {0} 0 0 0 0 0 0 0 {1} 0 0 0 0 0 0 0\n",
                        rx, tx));
    }

    // The default puts the timed push more than a day ahead, out of reach of the tests that do not
    // ask for one. The state keeps callbacks that hold this fixture, so it must not outlive it;
    // the tests keep it as a local.
    MonitorState make(std::int64_t next_push_at = kT0 + 100000) {
        MonitorStateStart start;
        start.layout.state_dir = state_;
        start.script_dir = scripts_;
        start.next_push_at = next_push_at;
        // With no offset the local hour number is simply the time divided by 3600, which the
        // script tests count on.
        start.neighbours.local_utc_offset = [](std::int64_t) { return std::int64_t{0}; };
        platform::SysinfoSources sources;
        sources.root = root_;
        sources.space = [this](const fs::path& path) -> std::optional<platform::VolumeSpace> {
            std::lock_guard lock(space_mutex_);
            auto it = space_.find(key_of(path));
            // A folder without an entry has no known size, which is not the same as a size of
            // zero.
            if (it == space_.end()) return std::nullopt;
            return it->second;
        };
        MonitorState state = new_monitor_state(std::move(start), std::move(sources));
        // Takes the place of the real push: the report is kept and success returned. It never
        // clears push->running, so a test has to do that itself before another push can start.
        state.start_push = [this](MonitorReport report) -> Status {
            pushes_.push_back(std::move(report));
            return {};
        };
        return state;
    }

    // Reads the whole log on each call, so a count covers everything since the test began or the
    // file was last emptied.
    std::vector<std::string> log_lines(std::string_view containing) {
        std::vector<std::string> out;
        std::istringstream in(slurp(dir_ / "agent.log"));
        for (std::string line; std::getline(in, line);) {
            if (line.find(containing) != std::string::npos) out.push_back(line);
        }
        return out;
    }

    // Declared before dir_, which is initialised from it; members are built in the order of their
    // declaration and destroyed in reverse.
    TempDir temp_{"monitor-tick"};
    fs::path dir_ = temp_.path();
    fs::path root_, state_, scripts_;
    std::mutex space_mutex_;
    std::map<std::string, platform::VolumeSpace> space_;
    // Starting above zero tells a share taken between two samples from one taken over the whole
    // counters: after use_cpu(25) the first is 25 %, the second 1025 of 2100, about 49 %.
    std::uint64_t busy_ = 1000, idle_ = 1000;
    std::vector<MonitorReport> pushes_;
};

TEST_F(Tick, SamplesEveryTenSecondsAndChecksVolumesEveryMinute) {
    MonitorState state = make();
    // Comes after make(), so the counters read while the state was built are the baseline and the
    // first tick already has a share to record.
    use_cpu(25);
    set_net(1000, 500);
    run_monitor_tick(state, {Kind::Unpaired}, kT0);
    ASSERT_TRUE(state.hour);
    EXPECT_EQ(state.hour->hour, static_cast<std::uint64_t>(kHour));
    EXPECT_EQ(state.hour->samples, 1u);
    EXPECT_EQ(state.hour->cpu_samples, std::vector<float>{25});
    // 1000 - 250 = 750 kB are in use; the entry keeps bytes, hence the factor.
    EXPECT_EQ(state.hour->mem_used_max, 750u * 1024);
    EXPECT_EQ(state.hour->swap_used_max, 60u * 1024);
    EXPECT_EQ(state.hour->net_rx_bytes, 1000u);  // the loopback's bytes left out
    EXPECT_EQ(state.hour->net_tx_bytes, 500u);
    EXPECT_DOUBLE_EQ(state.hour->load1_max, 0.5);
    EXPECT_EQ(state.hour->uptime_s, static_cast<std::uint64_t>(kT0 - (kHour - 100)));
    ASSERT_EQ(state.hour->vols.size(), 2u);  // tmpfs is not a volume of the hour
    EXPECT_EQ(state.hour->vols.at("/data").free_min, 400u);

    set_space("/data", 1000, 300);
    // A sample needs 10 s since the last one: 9 s is too early, 10 s is enough.
    run_monitor_tick(state, {Kind::Unpaired}, kT0 + 9);
    EXPECT_EQ(state.hour->samples, 1u);
    run_monitor_tick(state, {Kind::Unpaired}, kT0 + 10);
    EXPECT_EQ(state.hour->samples, 2u);
    EXPECT_EQ(state.hour->vols.at("/data").free_min, 400u);  // no volume check yet
    // 50 s have passed since the last sample, yet only one is added; missed ones are not made up.
    // The volume check is due again as well, so the lower free space set earlier is seen now.
    run_monitor_tick(state, {Kind::Unpaired}, kT0 + 60);
    EXPECT_EQ(state.hour->samples, 3u);
    EXPECT_EQ(state.hour->vols.at("/data").free_min, 300u);
    // The ring gets one entry for each sample, not for each tick: four ticks, three entries.
    EXPECT_EQ(state.alerts.ring.size(), 3u);
}

TEST_F(Tick, NewHourStoresTheFinishedOneAndAClockGoingBackRollsAgain) {
    MonitorState state = make();
    run_monitor_tick(state, {Kind::Unpaired}, kT0);
    run_monitor_tick(state, {Kind::Unpaired}, kT0 + 10);
    // The running hour lives in memory only; nothing is stored before it ends.
    EXPECT_FALSE(fs::exists(state_ / "monitor_hourly.json"));
    // The first tick past the hour closes the old entry with its two samples, then counts its own
    // sample in a new one.
    run_monitor_tick(state, {Kind::Unpaired}, kHour + 3600 + 5);
    Ring ring = read_monitor_hours(state_);
    ASSERT_EQ(ring.hours.size(), 1u);
    EXPECT_EQ(ring.hours[0].hour, static_cast<std::uint64_t>(kHour));
    EXPECT_EQ(ring.hours[0].samples, 2u);
    EXPECT_FLOAT_EQ(ring.hours[0].disk_used_max_pct, 60);  // /data, measured at the roll
    EXPECT_EQ(state.hour->samples, 1u);

    // Back by an hour: sampled at once, the running hour stored, the ring emptied.
    run_monitor_tick(state, {Kind::Unpaired}, kHour + 5);
    ring = read_monitor_hours(state_);
    // The hour cut short is stored like a finished one, although it has a single sample.
    ASSERT_EQ(ring.hours.size(), 2u);
    EXPECT_EQ(ring.hours[1].hour, static_cast<std::uint64_t>(kHour + 3600));
    EXPECT_EQ(state.hour->hour, static_cast<std::uint64_t>(kHour));
    // The earlier entries carry times later than the clock now shows, so they are dropped and only
    // the new sample is left.
    ASSERT_EQ(state.alerts.ring.size(), 1u);
    EXPECT_EQ(state.alerts.ring.front().at, static_cast<std::uint64_t>(kHour + 5));
}

TEST_F(Tick, PushIsDueAtItsTimeOnAnAlertAndNeverWhileOneRuns) {
    MonitorState state = make(kT0 + 20);
    state.pid = 1000;  // 1000 % 240 = 40
    for (std::int64_t hour : {kHour - 7200, kHour - 3600}) {
        HourEntry stored;
        stored.hour = static_cast<std::uint64_t>(hour);
        store_hour_entry(state_, stored);
    }
    // "until" names the last hour already sent, that hour included. Of the two stored hours only
    // the later one is therefore left for the report.
    put(state_ / "monitor_sent.json", fmt::format(R"({{"until":{}}})", kHour - 7200));

    run_monitor_tick(state, {Kind::Active}, kT0);
    EXPECT_TRUE(pushes_.empty());
    // Due, but not while unpaired or refused; registering pushes.
    run_monitor_tick(state, {Kind::Unpaired}, kT0 + 20);
    run_monitor_tick(state, {Kind::Refused}, kT0 + 21);
    EXPECT_TRUE(pushes_.empty());
    run_monitor_tick(state, {Kind::Registering}, kT0 + 22);
    ASSERT_EQ(pushes_.size(), 1u);
    ASSERT_EQ(pushes_[0].hours.size(), 1u);
    EXPECT_EQ(pushes_[0].hours[0].hour, static_cast<std::uint64_t>(kHour - 3600));
    ASSERT_TRUE(pushes_[0].current);
    // The ticks at 0 and 20 s took a sample; those at 21 and 22 s came less than 10 s after the
    // last one.
    EXPECT_EQ(pushes_[0].current->samples, 2u);
    EXPECT_EQ(pushes_[0].state_dir, state_);
    EXPECT_TRUE(state.push->running.load());

    // An alert while the push runs waits for it to end.
    state.alerts.alert_flag = true;
    // The last push started at 22 s, so its 900 s are over too. Both the alert and the time call
    // for a push, and only the running one holds it back.
    run_monitor_tick(state, {Kind::Active}, kT0 + 2000);
    EXPECT_EQ(pushes_.size(), 1u);
    state.push->running = false;
    run_monitor_tick(state, {Kind::Active}, kT0 + 2001);
    EXPECT_EQ(pushes_.size(), 2u);
    // The flag is cleared when its push starts, so one alert does not cause a push on every later
    // tick.
    EXPECT_FALSE(state.alerts.alert_flag);

    // A push that did not succeed is tried again 900 s after it started.
    state.push->running = false;
    // The push started at 2001 s, and 2001 + 900 = 2901, so this tick is one second early.
    run_monitor_tick(state, {Kind::Active}, kT0 + 2900);
    EXPECT_EQ(pushes_.size(), 2u);
    run_monitor_tick(state, {Kind::Active}, kT0 + 2901);
    EXPECT_EQ(pushes_.size(), 3u);

    // After a success: 61 minutes past the hour plus the pid's spread.
    state.push->running = false;
    // Success is passed on through this flag: the next tick takes it, clears it and sets the time
    // of the next push.
    state.push->succeeded = true;
    run_monitor_tick(state, {Kind::Active}, kT0 + 3000);
    EXPECT_FALSE(state.push->succeeded.load());
    // The tick came 3800 s after kHour, in the hour that starts at kHour + 3600. 61 minutes add
    // 3660 s and the pid 1000 adds 40 s.
    EXPECT_EQ(state.next_push_at, kHour + 3600 + 3660 + 40);
    // One second early, then exactly on time. Being offline does not hold a due push back.
    run_monitor_tick(state, {Kind::Offline}, kHour + 3600 + 3699);
    EXPECT_EQ(pushes_.size(), 3u);
    run_monitor_tick(state, {Kind::Offline}, kHour + 3600 + 3700);
    EXPECT_EQ(pushes_.size(), 4u);
}

RestartSummary summary(std::uint32_t last1h, StartReason reason) {
    RestartSummary s;
    s.last1h = last1h;
    s.lastReason = reason;
    return s;
}

TEST_F(Tick, FirstPushComesEarlyAfterTroubleAtStart) {
    struct Case {
        std::optional<RestartSummary> restarts;
        std::int64_t at;
    };
    // The time is 1000 in each case. An ordinary start waits 120 s plus a spread that comes to 7 s
    // for 187. Two starts within the hour, or a single one with crash or watchdog as its reason,
    // bring the push forward to 20 s. Having no restart summary counts as an ordinary start.
    const Case cases[] = {
        {std::nullopt, 1000 + 120 + 7},
        {summary(1, StartReason::start), 1000 + 120 + 7},
        {summary(2, StartReason::start), 1020},
        {summary(1, StartReason::crash), 1020},
        {summary(1, StartReason::watchdog), 1020},
    };
    for (const auto& c : cases) EXPECT_EQ(first_monitor_push_at(c.restarts, 1000, 187), c.at);
}

TEST_F(Tick, StatisticsAreHandedOverAtOnceThenEveryMinute) {
    MonitorState state = make();
    std::vector<std::int64_t> asked;
    std::vector<Json> reported;
    std::mutex mutex;
    state.neighbours.take_lumostats_summaries = [&](std::int64_t now) {
        asked.push_back(now);
        return std::vector<Json>{Json{{"hour", "2023-11-14T22"}}};
    };
    state.neighbours.report_lumostats = [&](const InstallLayout&, std::vector<Json> list, LumoStatsFlags&) {
        // The hand-over may run on one of state.threads while the test goes on, so the list has a
        // lock.
        std::lock_guard lock(mutex);
        reported.insert(reported.end(), list.begin(), list.end());
    };
    run_monitor_tick(state, {Kind::Unpaired}, kT0);
    // The running flag has to be down before the next tick, or that tick would be held back by the
    // flag and not by the minute.
    ASSERT_TRUE(state.threads->wait_idle(std::chrono::seconds(30)) && !state.lumostats->running.load());
    run_monitor_tick(state, {Kind::Unpaired}, kT0 + 59);
    state.lumostats->running = true;  // a report still running holds the next hand-over back
    // The minute is over, but with a report running the tick does not even ask for the summaries,
    // so none are taken without being handed on.
    run_monitor_tick(state, {Kind::Unpaired}, kT0 + 60);
    state.lumostats->running = false;
    run_monitor_tick(state, {Kind::Unpaired}, kT0 + 61);
    ASSERT_TRUE(state.threads->wait_idle(std::chrono::seconds(30)) && !state.lumostats->running.load());
    // Neither the early tick nor the held-back one asked. The tick at 61 s made up for the latter
    // at once instead of waiting another minute.
    EXPECT_EQ(asked, (std::vector<std::int64_t>{kT0, kT0 + 61}));
    std::lock_guard lock(mutex);
    EXPECT_EQ(reported.size(), 2u);
}

TEST_F(Tick, SupervisorRefusalsBecomeFailedEventsInOrder) {
    MonitorState state = make();
    EXPECT_TRUE(run_monitor_tick(state, {Kind::Active}, kT0).empty());
    const BridgeRefusal replaced{BridgeRefusal::Replaced{}};
    const BridgeRefusal later{BridgeRefusal::Transient{TransientCause::RetryLater, 30}};
    state.neighbours.take_supervisor_reports = [&] {
        // The middle report has a text but no refusal, so it yields no event; the other two keep
        // their order.
        return std::vector<SupervisorReport>{{replaced, ""}, {std::nullopt, "daemon restarted"}, {later, ""}};
    };
    // The refusals come back to the caller as the tick's result, here even while unpaired.
    const auto events = run_monitor_tick(state, {Kind::Unpaired}, kT0 + 1);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<BridgeRefusal>(events[0].value), replaced);
    EXPECT_EQ(std::get<BridgeRefusal>(events[1].value), later);
}

TEST_F(Tick, HourlyScriptAndSchedulerOnlyWhileActiveOrOffline) {
    MonitorState state = make();
    int scheduler = 0;
    state.neighbours.tick_automation_scheduler = [&] { ++scheduler; };
    // In these states the tick does not look for the script either, so a missing one goes
    // unmentioned.
    for (Kind kind : {Kind::Unpaired, Kind::Registering, Kind::Refused}) run_monitor_tick(state, {kind}, kT0);
    EXPECT_EQ(scheduler, 0);
    EXPECT_TRUE(log_lines("Duzez Ezirudaded").empty());

    // No script: one notice, not repeated in later hours until the script has existed again.
    run_monitor_tick(state, {Kind::Active}, kT0);
    run_monitor_tick(state, {Kind::Offline}, kT0 + 3600);
    EXPECT_EQ(scheduler, 2);
    const std::string notice =
        fmt::format("Duzez Ezirudaded: no executeProjects.sh in {} - nothing to run hourly", scripts_.string());
    EXPECT_EQ(log_lines(notice).size(), 1u);
    // The hour counts as handled even though there was nothing to run.
    EXPECT_EQ(state.smart_automation.last_hour, kT0 / 3600 + 1);
    EXPECT_FALSE(fs::exists(state_ / "smartautomation.json"));  // not run: held in memory only

    // A v1 projects folder whose projects are all imported or inactive: the script is not called.
    put(scripts_ / "executeProjects.sh", "pwd\n");
    // Setting the folder turns the project test on. Neither project is left for the script: "a" is
    // inactive, and "b" is active but has an import marker.
    state.smart_automation.v1_projects_dir = dir_ / "v1";
    state.neighbours.smart_automation.list_v1_projects = [&](const fs::path& dir) {
        return std::vector<V1ProjectDir>{{"a", dir / "a"}, {"b", dir / "b"}};
    };
    state.neighbours.smart_automation.is_v1_project_active = [](const fs::path& p) { return p.filename() != "a"; };
    state.neighbours.smart_automation.read_v1_import_marker = [](const fs::path&) {
        return std::optional<std::string>("imported-b");
    };
    run_monitor_tick(state, {Kind::Active}, kT0 + 7200);
    EXPECT_EQ(log_lines("no active v1 project left that is not imported into Automation v2 - executeProjects.sh "
                        "is not called any more")
                  .size(),
              1u);
    // The script's output would go to this file, so its absence shows that the script did not run.
    EXPECT_FALSE(fs::exists(state_ / "smartautomation.log"));

    fs::remove(scripts_ / "executeProjects.sh");
    // The script was there an hour earlier, which makes the notice due again; the log still holds
    // the first one.
    run_monitor_tick(state, {Kind::Active}, kT0 + 10800);
    EXPECT_EQ(log_lines(notice).size(), 2u);
}

TEST_F(Tick, ScriptRunsOncePerLocalHourAndSkipsAnHourWhileStillRunning) {
    MonitorState state = make();
    // Set by the test itself, so that the ownership checks RootScript covers do not decide the
    // outcome here.
    state.smart_automation.as_root = false;
    // The script reports where it runs, then waits until the test lets it end.
    put(scripts_ / "executeProjects.sh", "pwd\nwhile [ ! -e release ]; do sleep 0.02; done\necho done\n");
    fs::permissions(scripts_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    std::vector<std::string> ended;
    std::mutex mutex;
    state.neighbours.smart_automation.script_ended = [&](const Result<ExitStatus>& how) {
        // The end may be reported from a watcher thread, hence the lock.
        std::lock_guard lock(mutex);
        ended.push_back(how && how->success() ? "ok" : "failed");
    };
    const std::int64_t h = kT0 / 3600;
    run_monitor_tick(state, {Kind::Active}, kT0);
    EXPECT_EQ(log_lines("Duzez Ezirudaded: executeProjects.sh started (hourly)").size(), 1u);
    EXPECT_TRUE(state.smart_automation.running->load());
    auto recorded = parse_json(slurp(state_ / "smartautomation.json"));
    ASSERT_TRUE(recorded);
    EXPECT_EQ((*recorded)["last_hour"], h);
    // The file is written when the script starts, before there is an exit code to record.
    EXPECT_EQ((*recorded)["last_exit"], nullptr);
    EXPECT_EQ((*recorded)["updated"], kT0);
    run_monitor_tick(state, {Kind::Active}, kT0 + 100);  // same hour: nothing more

    run_monitor_tick(state, {Kind::Active}, kT0 + 3600);
    const auto skipped = log_lines("Duzez Ezirudaded: the previous hour's run is still going - this hour is skipped");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_NE(skipped[0].find(" WARN "), std::string::npos);
    // The skipped hour is recorded as handled, so the tick 100 s later neither starts the script
    // nor warns again.
    EXPECT_EQ((*parse_json(slurp(state_ / "smartautomation.json")))["last_hour"], h + 1);
    run_monitor_tick(state, {Kind::Active}, kT0 + 3700);
    EXPECT_EQ(log_lines("WARN").size(), 1u);

    put(scripts_ / "release", "");
    ASSERT_TRUE(state.smart_automation.watchers->wait_idle(std::chrono::seconds(30)) && !state.smart_automation.running->load());
    // One folder line and one "done" mean a single run across both hours.
    EXPECT_EQ(slurp(state_ / "smartautomation.log"), scripts_.string() + "\ndone\n");
    std::lock_guard lock(mutex);
    EXPECT_EQ(ended, std::vector<std::string>{"ok"});
}

// Skips its tests unless they run as root, since chown to another owner needs that. The base SetUp
// goes first because gtest calls TearDown even after a skip.
class RootScript : public Tick {
protected:
    void SetUp() override {
        Tick::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other owners";
    }
};

TEST_F(RootScript, RunsOnlyAScriptNoOneElseCanChange) {
    put(scripts_ / "executeProjects.sh", "echo ran\n");
    fs::permissions(scripts_, fs::perms::owner_all);
    const fs::path script = scripts_ / "executeProjects.sh";
    // The folder holding the scripts' folder: anyone who owns it can swap the folder itself.
    const std::string above = dir_.string() + " does not belong to root";
    struct Case {
        const char* name;
        // Returns nothing because the ASSERT macros need a void function; a failed one leaves only
        // this call, not the whole test.
        std::function<void()> arrange;
        const char* problem;  // empty: runs
    };
    // Each case changes one aspect of a setup that is otherwise accepted. A folder writable by
    // group 4321 is refused while one writable by root's own group runs, so the write bit alone
    // does not decide.
    const Case cases[] = {
        {"a folder above owned by another user", [&] { ASSERT_EQ(::chown(dir_.c_str(), 4321, 4321), 0); },
         above.c_str()},
        {"writable by others", [&] { fs::permissions(script, fs::perms::others_write, fs::perm_options::add); },
         "may be changed by others than root"},
        {"folder writable by another group",
         [&] {
             ASSERT_EQ(::chown(scripts_.c_str(), 0, 4321), 0);
             fs::permissions(scripts_, fs::perms::group_write, fs::perm_options::add);
         },
         "may be changed by others than root"},
        {"folder writable by root's group", [&] { fs::permissions(scripts_, fs::perms::group_write, fs::perm_options::add); },
         ""},
        {"owned by another user", [&] { ASSERT_EQ(::chown(script.c_str(), 4321, 4321), 0); },
         "does not belong to root"},
        {"a link", [&] {
             // The target is a regular file with the same content, so the link itself is the
             // reason for the refusal.
             put(dir_ / "elsewhere.sh", "echo ran\n");
             fs::remove(script);
             fs::create_symlink(dir_ / "elsewhere.sh", script);
         },
         "is not a regular file"},
        {"root's own", [] {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilds the accepted setup, undoing the owners and modes the case before has left.
        put(script, "echo ran\n");
        // No execute bit is set and the script still runs in the accepted cases, so it is handed
        // to a shell and not executed directly.
        fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write);
        ASSERT_EQ(::chown(script.c_str(), 0, 0), 0);
        fs::permissions(scripts_, fs::perms::owner_all);
        ASSERT_EQ(::chown(scripts_.c_str(), 0, 0), 0);
        ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
        // Removed so that output found later can only come from this case.
        fs::remove(state_ / "smartautomation.log");
        c.arrange();
        // Each case ticks at kT0, and one state would handle that hour only once, so each gets its
        // own.
        MonitorState state = make();
        state.smart_automation.as_root = true;
        run_monitor_tick(state, {Kind::Active}, kT0);
        const auto warned = log_lines("Duzez Ezirudaded: executeProjects.sh not run as root this hour");
        if (*c.problem != '\0') {
            ASSERT_EQ(warned.size(), 1u);
            EXPECT_NE(warned[0].find(" WARN "), std::string::npos);
            EXPECT_NE(warned[0].find(c.problem), std::string::npos) << warned[0];
            EXPECT_FALSE(state.smart_automation.running->load());
            EXPECT_FALSE(fs::exists(state_ / "smartautomation.log"));
            // Without this, the next put would write through the link that a case has left and
            // keep the link in place.
            fs::remove(script);
            // Emptied so that the next case counts only its own warning.
            put(dir_ / "agent.log", "");
        } else {
            EXPECT_TRUE(warned.empty());
            ASSERT_TRUE(state.smart_automation.watchers->wait_idle(std::chrono::seconds(30)) && !state.smart_automation.running->load());
            EXPECT_EQ(slurp(state_ / "smartautomation.log"), "ran\n");
        }
    }
}

TEST_F(Tick, ScriptLogPlantedAsALinkIsNotFollowed) {
    put(scripts_ / "executeProjects.sh", "echo ran\n");
    put(dir_ / "victim", "keep");
    // The name of the script's log is already taken by a link. A plain open for writing would
    // follow it and change the victim file.
    fs::create_symlink(dir_ / "victim", state_ / "smartautomation.log");
    MonitorState state = make();
    state.smart_automation.as_root = false;
    run_monitor_tick(state, {Kind::Active}, kT0);
    // Waits first, so that a script that was started has written whatever it writes. Whether it
    // runs at all is left open here.
    ASSERT_TRUE(state.smart_automation.watchers->wait_idle(std::chrono::seconds(30)) && !state.smart_automation.running->load());
    EXPECT_EQ(slurp(dir_ / "victim"), "keep");
}

}  // namespace monitor_tick_test
}  // namespace telvoro
