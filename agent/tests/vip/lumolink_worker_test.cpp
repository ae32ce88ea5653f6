/*
 * Drives the link worker one pass at a time on a fake clock, without threads or real processes.
 * apply plays the runner's part: it brings a link set into the shared state, picks the carriers
 * and writes the alias table. tick then runs one pass of run_lumolink_links, which gets tickets,
 * starts or restarts links through a pretend launcher and posts state reports through a scripted
 * requester. Between passes a test sets next or exit_code on a started link to decide what the
 * following pass will see. The results are read from the launcher's orders, the posted calls, the
 * files and the log.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"
#include "vip/lumolink_fakes.h"
#include "vip/lumolink_worker.h"

namespace telvoro {
namespace lumolink_worker_test {

using namespace std::chrono_literals;
using testing::good_ticket;
using testing::LogCapture;
using testing::PretendLauncher;
using testing::ScriptedRequester;
using testing::TempDir;

ResponsibleDevice device(std::string id, std::uint16_t position, bool online) {
    return {.install_id = std::move(id), .name = "", .position = position, .online = online};
}

LinkedNetwork link(std::int64_t id, std::uint16_t alias, std::vector<ResponsibleDevice> devices) {
    return {.network_id = id, .name = "", .subnets = {"10.0." + std::to_string(alias) + ".0/24"}, .alias = alias,
            .devices = std::move(devices), .link_allowed = true};
}

// All tests share these short, fixed times, and the numbers in their clock steps are chosen to
// fall on or just beside them. A changed setting here means going through those steps again.
class Worker : public ::testing::Test {
protected:
    Worker() {
        auto& s = shared.state;
        s.own_install_id = "me";
        s.settings.restart_schedule = {2s, 5s, 10s};
        // Without this the restart delays would vary, and the exact 2 s and 5 s checks could not
        // hold.
        s.settings.restart_jitter = false;
        s.settings.no_direct_limit = 120s;
        s.settings.relink_after = 30s;
        s.settings.start_spacing = 1s;
        s.settings.report_interval = 600s;
        s.settings.report_retry = 60s;
        s.settings.runtime_dir = dir / "run";
        s.settings.log_dir = dir / "log";
        s.settings.table_path = dir / "vip" / "lumolink.json";
        // Goes into the client id when a ticket answer brings none. The default bridge address on
        // the next line is likewise used when the requester's own is blank.
        s.settings.client_prefix_id = "dev-self";
        s.settings.default_bridge_url = "https://default.example/";
        s.settings.clock = &clock;
        s.launcher = launcher;
    }

    // What the runner does with a fetched set.
    void apply(const std::vector<LinkedNetwork>& links) {
        // The lock is held for the whole change, so wanted networks, carriers and table move
        // together.
        std::lock_guard lock(shared.mutex);
        auto& s = shared.state;
        const LumoLinks set{.networks = {}, .links = links};
        std::map<std::int64_t, WantedNetwork> wanted;
        for (const auto& l : links) wanted[l.network_id] = {l.subnets, l.alias};
        // New networks are added to the old ones at first. One that has left the set keeps its
        // entry while reconcile_lumolinks deals with its link, and goes when the map is replaced
        // afterwards.
        for (const auto& [id, w] : wanted) s.wanted[id] = w;
        reconcile_lumolinks(s, apply_lumolinks(s, set, clock.now()), clock.now());
        s.wanted = wanted;
        // Comes last because the rows follow from the carriers just chosen.
        write_vipd_alias_table(s);
    }
    void tick() { run_lumolink_links(shared, requester); }
    LinkProcess& process(std::int64_t network, const std::string& device) {
        return shared.state.processes.at({network, device});
    }

    LogCapture log;
    TempDir dir{"lumolink-worker"};
    FakeClock clock;
    std::shared_ptr<PretendLauncher> launcher = std::make_shared<PretendLauncher>();
    std::shared_ptr<ScriptedRequester> requester = std::make_shared<ScriptedRequester>();
    // Holds the clock's address, so it is declared after the clock and destroyed before it.
    SharedLinkState shared;
};

TEST_F(Worker, StartsWithTicketAndRestartsOnItsSchedule) {
    requester->answer("/lumoLinkTicket", 200, good_ticket());
    apply({link(10, 4, {device("Dev_A-1234567890xyz", 1, true)})});
    tick();
    ASSERT_EQ(launcher->started.size(), 1u);
    const LinkSpec& order = launcher->started[0]->order;
    EXPECT_EQ(order.signal_url, "wss://bridge.example:8443/signal?domain=owner1.dev-9.example");
    EXPECT_EQ(order.ticket, "l1.abc");
    EXPECT_EQ(order.client_id, "cid");
    EXPECT_EQ(order.subnets, std::vector<std::string>{"10.0.4.0/24"});
    // The file name is the alias and a short form of the device id: lower case, letters and digits
    // alone, cut to 12 characters. Dev_A-1234567890xyz thus becomes deva12345678.
    EXPECT_EQ(order.files.sock, dir / "run" / "4-deva12345678.sock");
    EXPECT_EQ(order.files.log, dir / "log" / "lumolink-4.log");
    // The wake call goes to the device named in the ticket answer, dev-9, and not to the install
    // id from the link set.
    EXPECT_EQ(requester->calls_to("/requestPelworthWake"), std::vector<std::string>{R"({"kind":"vip","targetDeviceid":"dev-9"})"});
    EXPECT_TRUE(log.has("lumolink: tel-link network 10 -> Dev_A-1234567890xyz started (pid 100)"));

    // Exits: again after 2 s, then 5 s; a direct path starts the schedule over.
    launcher->started[0]->exit_code = 1;
    tick();
    EXPECT_TRUE(log.has("lumolink: tel-link network 10 -> Dev_A-1234567890xyz (pid 100) exited with 1"));
    EXPECT_TRUE(log.has("lumolink: network 10 -> Dev_A-1234567890xyz starts again in 2 s"));
    // 1.9 s is still too early, and the next 100 ms complete the 2 s delay.
    clock.advance(1900ms);
    tick();
    EXPECT_EQ(launcher->started.size(), 1u);
    clock.advance(100ms);
    tick();
    ASSERT_EQ(launcher->started.size(), 2u);
    launcher->started[1]->exit_code = 1;
    tick();
    EXPECT_TRUE(log.has("starts again in 5 s"));
    clock.advance(5s);
    tick();
    ASSERT_EQ(launcher->started.size(), 3u);
    // Code 1 stands for a direct path. A pass has to read it before the exit is set, or the worker
    // would never learn that the link had been direct.
    launcher->started[2]->next = {3, 1};
    tick();
    launcher->started[2]->exit_code = 0;
    tick();
    // The third exit would have been due the 10 s delay. A second "2 s" line shows that the direct
    // path put the schedule back to its start.
    EXPECT_EQ(log.count("starts again in 2 s"), 2u);
}

TEST_F(Worker, TicketProblemsDelayTheStart) {
    struct Case {
        const char* name;
        std::function<Result<LumoLinkAnswer>(const Json&)> answer;
        const char* error;
    };
    auto reply = [](std::uint16_t status, std::string body) {
        return [status, body](const Json&) { return Result<LumoLinkAnswer>(LumoLinkAnswer{status, body}); };
    };
    // A ticket has to begin with "l1." and come with both owner and device. The line break in the
    // refusal's error text must come out as a blank, so that an answer cannot add a line of its
    // own to the log.
    const Case cases[] = {
        {"no prefix", reply(200, good_ticket("xx.abc")), "lumoLinkTicket: no link ticket in the answer"},
        {"no owner", reply(200, R"({"ticket":"l1.x","deviceid":"d"})"), "lumoLinkTicket: no owner / device in the answer"},
        {"refused", reply(403, R"({"error":"not yours\nFAKE LINE"})"), "lumoLinkTicket: HTTP 403 not yours FAKE LINE"},
        {"no error text", reply(500, "oops"), "lumoLinkTicket: HTTP 500 (again"},
        {"no answer", [](const Json&) { return Result<LumoLinkAnswer>(fail("timeout")); }, "not started: timeout"},
    };
    apply({link(10, 4, {device("a", 1, true)})});
    for (const auto& c : cases) {
        requester->on("/lumoLinkTicket", c.answer);
        // Longer than the 10 s that end the schedule, so each case gets its own ticket request
        // whichever delay the one before it set.
        clock.advance(60s);  // past any earlier delay
        tick();
        EXPECT_TRUE(log.has(c.error)) << c.name << "\n" << log.text();
        EXPECT_TRUE(launcher->started.empty()) << c.name;
    }
    // Each failure took the next delay of the record's schedule.
    EXPECT_TRUE(log.has("lumolink: network 10 -> a not started: lumoLinkTicket: no link ticket in the answer (again in 2 s)"));
    EXPECT_TRUE(log.has("(again in 5 s)"));

    // An empty client id becomes "link:<own id>:<network>".
    requester->answer("/lumoLinkTicket", 200, R"({"ticket":"l1.t","owner":"o","deviceid":"d","client_id":""})");
    requester->bridge_ = " ";
    clock.advance(60s);
    tick();
    ASSERT_EQ(launcher->started.size(), 1u);
    EXPECT_EQ(launcher->started[0]->order.client_id, "link:dev-self:10");
    EXPECT_EQ(launcher->started[0]->order.signal_url, "wss://default.example/signal?domain=o.d.example");
}

TEST_F(Worker, OneStartPerTickSpaced) {
    requester->answer("/lumoLinkTicket", 200, good_ticket());
    // Both links are ready at the same moment. The second tick comes at the same clock time and
    // must start nothing, and one second later the spacing lets the other link go.
    apply({link(10, 4, {device("a", 1, true)}), link(11, 5, {device("b", 1, true)})});
    tick();
    tick();
    EXPECT_EQ(launcher->started.size(), 1u);
    clock.advance(1s);
    tick();
    EXPECT_EQ(launcher->started.size(), 2u);
}

TEST_F(Worker, NoDirectPathAndLostDirectPathRestart) {
    requester->answer("/lumoLinkTicket", 200, good_ticket());
    apply({link(10, 4, {device("a", 1, true)})});
    tick();
    // The link runs but reports no direct path. The limit is 120 s from the start: nothing happens
    // at 119 s, and reaching 120 s is enough to restart it.
    launcher->started[0]->next = {0, 0};
    clock.advance(119s);
    tick();
    EXPECT_FALSE(launcher->started[0]->stopped);
    clock.advance(1s);
    tick();
    EXPECT_TRUE(launcher->started[0]->stopped);
    EXPECT_TRUE(log.has("lumolink: tel-link network 10 -> a had no direct path for 2 min - restarting it"));
    EXPECT_TRUE(log.has("starts again in 2 s"));

    // A link stopped for want of a direct path waits for the schedule's first delay, just as after
    // an exit.
    clock.advance(2s);
    tick();
    ASSERT_EQ(launcher->started.size(), 2u);
    auto& second = *launcher->started[1];
    second.next = {4, 1};
    tick();
    second.next = {0, 2};
    // The loss is first seen by the tick after these 10 s, and the 30 s count from there. Counted
    // from the last direct reading, the link would already be over the limit at the next check.
    clock.advance(10s);
    tick();
    clock.advance(30s);
    tick();
    EXPECT_FALSE(second.stopped);  // exactly the limit is not over it
    clock.advance(1s);
    tick();
    EXPECT_TRUE(second.stopped);
    EXPECT_TRUE(log.has("lumolink: tel-link network 10 -> a was direct, not any more for over 30 s - relinking now"));
    // Started again at once (spacing allowing).
    clock.advance(1s);
    // One second is less than the schedule's first delay of 2 s, so a relink does not wait for the
    // schedule.
    tick();
    EXPECT_EQ(launcher->started.size(), 3u);
}

TEST_F(Worker, NoRelinkWhileASwitchToAnotherDeviceIsPending) {
    // Raised above the time after which a down link loses its place. With the fixture's 30 s the
    // relink would come first and no switch would ever be pending.
    shared.state.settings.relink_after = 90s;
    requester->answer("/lumoLinkTicket", 200, good_ticket());
    apply({link(10, 4, {device("a", 1, true), device("b", 2, true)})});
    tick();
    auto& first = *launcher->started[0];
    first.next = {1, 1};
    tick();
    first.next = {.activity = 0, .code = 2};
    tick();
    clock.advance(61s);
    tick();  // the down link timed out: a switch to b begins
    ASSERT_TRUE(shared.state.carriers.at(10).pending.has_value()) << log.text();
    EXPECT_EQ(shared.state.carriers.at(10).pending->device, "b");
    // Makes 91 s since the loss was seen, which is over the 90 s limit. The pending switch to b is
    // what holds the relink back.
    clock.advance(30s);
    tick();
    EXPECT_FALSE(first.stopped);
    EXPECT_FALSE(log.has("relinking now"));
}

TEST_F(Worker, AliasTableFollowsCarriers) {
    const auto table = dir / "vip" / "lumolink.json";
    requester->answer("/lumoLinkTicket", 200, good_ticket());
    // The table is there before a single tick, so its rows come from the chosen carriers and do
    // not wait for a running process.
    apply({link(10, 4, {device("a", 1, true)})});
    ASSERT_TRUE(std::filesystem::exists(table));
    const std::string sock = (dir / "run" / "4-a.sock").string();
    // The whole text is compared, including indentation, key order and the missing final line
    // break, so a change in the writer's format shows up here.
    EXPECT_EQ(testing::slurp(table), "[\n  {\n    \"alias\": \"100.79.4.0/24\",\n    \"real\": \"10.0.4.0/24\",\n"
                                     "    \"unique_real\": true,\n    \"sock\": \"" + sock + "\",\n"
                                     "    \"udp_sock\": \"" + (dir / "run" / "4-a.dgram").string() + "\",\n"
                                     "    \"state\": \"" + (dir / "run" / "4-a.state").string() + "\"\n  }\n]");
    struct stat info {};
    ASSERT_EQ(::stat(table.c_str(), &info), 0);
    // The mask drops the file type bits. What is left must let the owner alone read and write.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(log.has("lumolink: table for tel-vipd (" + table.string() +
                        "): 1 network(s) [100.79.4.0/24 -> 10.0.4.0/24 via 4-a.sock]"));

    tick();
    tick();
    EXPECT_EQ(log.count("table for tel-vipd"), 1u);  // unchanged rows: not rewritten

    // With no rows left the file is removed, not written as an empty list.
    apply({});
    EXPECT_FALSE(std::filesystem::exists(table));
    EXPECT_TRUE(log.has("): 0 network(s) - removed"));
}

TEST_F(Worker, AliasTableFailureIsRetriedAndSaidOnce) {
    shared.state.settings.table_path = dir / "blocker" / "lumolink.json";
    // A plain file in the folder's place makes creating the folder fail for root too, which
    // permission bits would not.
    testing::put(dir / "blocker", "a file where the folder should be");
    apply({link(10, 4, {device("a", 1, true)})});
    tick();
    tick();
    // The write was tried in apply and may be tried again on each tick, yet the log tells of the
    // failure once.
    EXPECT_EQ(log.count("the table for tel-vipd is not written"), 1u);
    std::filesystem::remove(dir / "blocker");
    // No new link set is needed: the next pass writes the table as soon as the folder can be made.
    tick();
    EXPECT_TRUE(std::filesystem::exists(dir / "blocker" / "lumolink.json"));
}

TEST_F(Worker, StateReports) {
    requester->answer("/lumoLinkTicket", 200, good_ticket());
    apply({link(10, 4, {device("a", 1, true)}), link(11, 5, {device("b", 1, false)})});
    // Taken before the first tick and from the same fake clock, so the "since" values below can be
    // given exactly.
    const auto since0 = clock.now_unix();
    tick();
    // Network 11 has its one device offline, so it is reported as down with an empty device name.
    // Network 10 is still connecting, as its link has just been started.
    EXPECT_EQ(requester->calls_to("/reportLumoLinkState"),
              (std::vector<std::string>{
                  R"({"device":"a","network":10,"since":)" + std::to_string(since0) + R"(,"state":"connecting"})",
                  R"({"device":"","network":11,"since":)" + std::to_string(since0) + R"(,"state":"down"})"}));

    // Unchanged: quiet until the interval; a changed state goes at once.
    requester->forget_calls();
    // Network 10 alone is reported now, with the time of its change, since0 + 5. Network 11 has
    // not changed and its 600 s interval is far from over.
    clock.advance(5s);
    launcher->started[0]->next = {1, 1};
    tick();
    EXPECT_EQ(requester->calls_to("/reportLumoLinkState"),
              (std::vector<std::string>{R"({"device":"a","network":10,"since":)" + std::to_string(since0 + 5) +
                                        R"(,"state":"direct"})"}));

    // A failed report is tried again after the retry time.
    requester->forget_calls();
    requester->answer("/reportLumoLinkState", 500, "{}");
    // The network's only device leaves: the carrier stops, and the next set
    // finds no device online for it.
    apply({link(10, 4, {device("z", 1, false)}), link(11, 5, {device("b", 1, false)})});
    apply({link(10, 4, {device("z", 1, false)}), link(11, 5, {device("b", 1, false)})});
    tick();
    EXPECT_EQ(requester->calls_to("/reportLumoLinkState").size(), 1u);
    EXPECT_TRUE(log.has("lumolink: state report network 10 (down) not recorded - tried again later"));
    // Ends one second short of the 60 s retry time, so nothing is sent yet.
    clock.advance(59s);
    tick();
    EXPECT_EQ(requester->calls_to("/reportLumoLinkState").size(), 1u);
    clock.advance(1s);
    tick();
    EXPECT_EQ(requester->calls_to("/reportLumoLinkState").size(), 2u);
    // "since" keeps the time at which the state changed. Although sent 60 s later, the second try
    // still says since0 + 5.
    EXPECT_EQ(requester->calls_to("/reportLumoLinkState").back(),
              R"({"device":"","network":10,"since":)" + std::to_string(since0 + 5) + R"(,"state":"down"})");
}

TEST_F(Worker, StopRemovesTheProcessFilesAndStopAllEmptiesTheState) {
    requester->answer("/lumoLinkTicket", 200, good_ticket());
    apply({link(10, 4, {device("a", 1, true)})});
    tick();
    // The pretend launcher leaves no files, so the three of a running link are put there by hand.
    // The stop must remove them but leave the log in its own folder.
    for (const char* name : {"4-a.sock", "4-a.dgram", "4-a.state"}) testing::put(dir / "run" / name, "x");
    testing::put(dir / "log" / "lumolink-4.log", "kept");
    {
        // stop_all_links is given the bare state without its mutex, so the caller has to hold the
        // lock.
        std::lock_guard lock(shared.mutex);
        stop_all_links(shared.state, "lumolink.enabled is off");
    }
    EXPECT_TRUE(launcher->started[0]->stopped);
    EXPECT_TRUE(log.has("lumolink: stopping tel-link network 10 -> a (pid 100): lumolink.enabled is off"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "run"));
    EXPECT_TRUE(std::filesystem::exists(dir / "log" / "lumolink-4.log"));
    // Stopping everything also forgets the carriers, and the table goes with them.
    EXPECT_TRUE(shared.state.carriers.empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "vip" / "lumolink.json"));
}

TEST(LinkNames, FileNamesAndUrlHosts) {
    LinkSettings settings;
    settings.runtime_dir = "/r";
    settings.log_dir = "/l";
    // An id without a letter or digit would leave the name empty, so "x" takes its place.
    EXPECT_EQ(build_lumolink_file_names(settings, 7, "--").sock, "/r/7-x.sock");
    // Signs and bytes outside ASCII are dropped before the cut: "abcd" and the first eight digits
    // make up the 12 characters.
    EXPECT_EQ(build_lumolink_file_names(settings, 7, "Ab:Cd\xC3\xA9-123456789012").state, "/r/7-abcd12345678.state");
    // Blanks, scheme, path, query and fragment go, while the port stays. As the last case shows,
    // an address without a scheme works too.
    EXPECT_EQ(link_url_host(" https://b.example:443/x?y#z "), "b.example:443");
    EXPECT_EQ(link_url_host("http://b.example?q"), "b.example");
    EXPECT_EQ(link_url_host("b.example#f"), "b.example");
}

}  // namespace lumolink_worker_test
}  // namespace telvoro
