// The Lumo-in statistics: daemon lines in at set times, hour summaries out,
// across hour and day changes; the bounds of every map and of the queue.

#include "vip/lumo_stats.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vipd_fixture.h"

namespace telvoro::testing {
namespace lumo_stats_test {

constexpr std::int64_t kH0 = 1'699'999'200;  // 2023-11-14T22:00:00Z
constexpr std::int64_t kH1 = kH0 + 3600;
constexpr std::int64_t kH2 = kH1 + 3600;     // 2023-11-15T00:00:00Z, a new day

struct Line {
    std::int64_t at;
    std::string text;
};

// Lines go in strictly in the order given, with their own times; nothing here sorts them.
void apply(LumoStats& stats, const std::vector<Line>& lines) {
    for (const auto& line : lines) apply_lumostats_line(stats, line.text, line.at);
}

// Puts a time stamp, extra spaces and a trailing blank around the record, so the reader has to
// find the marker inside the line. The stamp is the same for all lines; the time that counts is
// passed separately. The JSON goes in as an argument, so its braces are not read as format fields.
std::string status(std::string_view json) { return fmt::format("[22:00:00] TEL_VIP_STATUS  {} ", json); }

Json parsed(std::string_view text) {
    auto value = parse_json(text);
    // ASSERT cannot be used in a function that returns a value, so bad text marks the test as
    // failed and gives an empty value instead of dereferencing nothing.
    EXPECT_TRUE(value) << text;
    return value ? *value : Json();
}

// One hour with every kind of record: identities, a counter restart, flows to
// targets and to the internet, a flows record without a client number.
const std::vector<Line> kFirstHour = {
    {kH0 + 10, status(R"({"event":"assigned","client":3,"clientId":"   "})")},
    {kH0 + 15, status(R"({"event":"assigned","client":1,"clientId":"alice"})")},
    {kH0 + 17, status(R"({"event":"assigned","client":2,"clientId":" alice ","address":"10.9.0.2"})")},
    {kH0 + 20, status(R"({"event":"traffic","client":1,"in":100,"out":10})")},
    {kH0 + 70, status(R"({"event":"traffic","client":1,"in":40,"out":20})")},
    {kH0 + 75, status(R"({"event":"flows","client":1,"refused":2,
        "targets":[{"t":"10.0.0.5","p":22,"in":5,"out":6,"c":1}],
        "internet":[{"t":" cdn.eu.example.com. ","p":443,"in":7,"out":8,"c":2},
                    {"t":"2001:DB8:AB:1::5","in":1,"out":1,"c":1},
                    {"t":"10.1.2.3","c":1},
                    {"t":"10.0.0.0/8","in":2,"c":1}]})")},
    {kH0 + 80, status(R"({"event":"flows","client":"x","targets":[{"t":"db","p":5432,"in":100,"c":1}]})")},
};

// The traffic counters are running totals. "in" falls from 100 to 40, which is taken as a restart
// and adds 40, giving 140; "out" rises from 10 to 20 and adds 10, giving 20. The four internet
// flows add up to 10 in and 9 out. For alice, 5+7+1+0+2 gives 15 in and 6+8+1 gives 15 out. The
// "db" flow has no valid client number, so it appears among the targets but under no client.
const char* kFirstHourSummary = R"({
  "hour": "2023-11-14T22:00:00Z",
  "totals": {"in": 140, "out": 20, "inetIn": 10, "inetOut": 9, "devices": 2, "connections": 2, "maxDevices": 2},
  "payload": {
    "minutes": [[0, 100, 10, 2, 0, 0], [1, 40, 10, 2, 10, 9]],
    "targets": [{"t": "db", "p": 5432, "in": 100, "out": 0, "c": 1},
                {"t": "10.0.0.5", "p": 22, "in": 5, "out": 6, "c": 1}],
    "internet": [{"t": "example.com", "in": 7, "out": 8, "c": 2},
                 {"t": "10.0.0.0/8", "in": 2, "out": 0, "c": 1},
                 {"t": "2001:db8:ab::/48", "in": 1, "out": 1, "c": 1},
                 {"t": "10.1.2.0/24", "in": 0, "out": 0, "c": 1}],
    "refused": 2,
    "clients": [{"d": "alice", "in": 15, "out": 15, "internet": true, "refused": 2,
                 "targets": [{"t": "10.0.0.5", "p": 22, "in": 5, "out": 6, "c": 1}]}]
  },
  "dayDevices": 2,
  "dayConnections": 2
})";

TEST(LumoStats, AnHourOfRecordsGivesItsSummary) {
    LumoStats stats;
    apply(stats, kFirstHour);
    // Names are trimmed, so clients 1 and 2 share one identity, and a blank name falls back to "#"
    // and the client number. That is why three clients give two devices.
    EXPECT_EQ(stats.clients, (std::map<std::uint64_t, std::string>{{1, "alice"}, {2, "alice"}, {3, "#3"}}));
    EXPECT_TRUE(stats.dirty);
    EXPECT_EQ(summarise_lumostats_hour(stats, kH0), parsed(kFirstHourSummary));
}

TEST(LumoStats, HourAndDayChangesQueueEndedHoursAndStartNewCounts) {
    LumoStats stats;
    apply(stats, kFirstHour);

    // The next hour: the ended hour's final figures, then the new hour's so far.
    auto taken = lumostats_tick_step(stats, kH1 + 5);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0], parsed(kFirstHourSummary));
    EXPECT_EQ(taken[1]["hour"], "2023-11-14T23:00:00Z");
    // No line arrived in this hour, yet "devices" is 2, because identities still attached are
    // carried over. "connections" starts again at zero.
    EXPECT_EQ(taken[1]["totals"], parsed(R"({"in":0,"out":0,"inetIn":0,"inetOut":0,"devices":2,"connections":0,
                                             "maxDevices":0})"));
    // The day's count goes on across the hour change, as 23:00 is still the same UTC day.
    EXPECT_EQ(taken[1]["dayConnections"], 2);
    // Clients are still attached, so the next step reports again.
    EXPECT_TRUE(stats.dirty);

    // A new day: the attached identities count, connections start at zero.
    apply(stats, {{kH2 + 30, status(R"({"event":"assigned","client":5,"address":"10.9.0.5"})")}});
    taken = lumostats_tick_step(stats, kH2 + 40);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0]["hour"], "2023-11-14T23:00:00Z");
    EXPECT_EQ(taken[1]["hour"], "2023-11-15T00:00:00Z");
    // Two identities are carried over from the day before, and client 5, which sent no name, makes
    // the third.
    EXPECT_EQ(taken[1]["totals"]["devices"], 3);
    EXPECT_EQ(taken[1]["totals"]["connections"], 1);
    // The first number is the minute within the hour; 30 seconds past midnight falls in minute 0,
    // with three devices and no bytes.
    EXPECT_EQ(taken[1]["payload"]["minutes"], parsed("[[0,0,0,3,0,0]]"));
    EXPECT_EQ(taken[1]["dayDevices"], 3);
    EXPECT_EQ(taken[1]["dayConnections"], 1);

    // Once nobody is attached, one more summary and then silence.
    apply(stats, {{kH2 + 50, status(R"({"event":"idle"})")}});
    EXPECT_EQ(lumostats_tick_step(stats, kH2 + 110).size(), 1u);
    EXPECT_FALSE(stats.dirty);
    EXPECT_TRUE(lumostats_tick_step(stats, kH2 + 170).empty());
}

TEST(LumoStats, LinesWithoutAGoodRecordChangeNothing) {
    LumoStats stats;
    // The lines fail at different points: no marker, nothing after it, cut-off JSON, JSON that is
    // not an object, an unknown event and no event.
    for (const char* line : {"bridge connected", "TEL_VIP_STATUS", "TEL_VIP_STATUS {\"event\":", "TEL_VIP_STATUS [1]",
                             "TEL_VIP_STATUS {\"event\":\"party\",\"client\":1}", "TEL_VIP_STATUS {\"client\":1}"}) {
        apply_lumostats_line(stats, line, kH0);
    }
    EXPECT_FALSE(stats.dirty);
    // A rejected line must not even open an hour, or a later tick could report a period in which
    // nothing happened.
    EXPECT_FALSE(stats.hour);
    EXPECT_TRUE(stats.minutes.empty());
}

TEST(LumoStats, LeftRemovesOneClientAndOldMinutesAreDropped) {
    LumoStats stats;
    apply(stats, {{kH0, status(R"({"event":"assigned","client":1,"clientId":"a"})")},
                  {kH0 + 1, status(R"({"event":"assigned","client":2,"clientId":"b"})")},
                  {kH0 + 2, status(R"({"event":"traffic","client":1,"in":5})")},
                  {kH0 + 3, status(R"({"event":"left","client":1})")}});
    EXPECT_EQ(stats.clients, (std::map<std::uint64_t, std::string>{{2, "b"}}));
    // The client's traffic entry has to go along with its name.
    EXPECT_FALSE(stats.traffic.contains(1));
    // Two hours later: the minute held from the first hour is dropped, and the two new lines, 60
    // seconds apart, open two minutes.
    apply(stats, {{kH0 + 7200, status(R"({"event":"traffic","client":2,"in":1})")},
                  {kH0 + 7260, status(R"({"event":"traffic","client":2,"in":2})")}});
    ASSERT_EQ(stats.minutes.size(), 2u);
    EXPECT_EQ(stats.minutes.front().minute, kH0 + 7200);
    // Client 1 left earlier, so just "b" is counted as attached.
    EXPECT_EQ(stats.minutes.back().devices, std::set<std::string>{"b"});
}

TEST(LumoStats, InternetDestinations) {
    // IPv6 addresses shrink to their first three groups as a /48, IPv4 addresses to a /24, and
    // host names to their last two labels, or three under "co.uk". Networks and single names are
    // kept whole. Letters become lower case, and brackets and a closing dot are removed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2001:DB8:AB:1::5", "2001:db8:ab::/48"},
        {"[2001:db8:0:1::5]", "2001:db8:0::/48"},
        {"10.1.2.3", "10.1.2.0/24"},
        {"cdn.eu.example.com.", "example.com"},
        {"a.example.co.uk", "example.co.uk"},
        {"a.b.example.info", "example.info"},
        {"Example.COM", "example.com"},
        {"10.0.0.0/8", "10.0.0.0/8"},
        {"2001:DB8::/32", "2001:db8::/32"},
        {"localhost", "localhost"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(internet_destination(in), out) << in;
}

TEST(LumoStats, AFlowMapDropsItsLeastBusyEntryBeyondFifty) {
    FlowMap map;
    // Fills the map to its limit with host:1 to host:50, carrying 10 to 59 bytes.
    for (std::uint64_t i = 0; i < 50; ++i) merge_flow(map, FlowEntry{"host", i + 1, 10 + i, 0, 1});
    merge_flow(map, FlowEntry{"host", 1, 0, 5, 1});  // an existing key: merged, nothing dropped
    EXPECT_EQ(map.size(), 50u);
    EXPECT_EQ(map.at("host:1").out, 5u);
    // The merge above raised host:1 from 10 to 15 bytes, so host:2 with 11 is now the smallest.
    // The new entry has 12 and therefore stays.
    merge_flow(map, FlowEntry{"new", 7, 12, 0, 1});
    EXPECT_EQ(map.size(), 50u);
    EXPECT_FALSE(map.contains("host:2"));  // 11 bytes, the least busy
    EXPECT_TRUE(map.contains("new:7"));
}

TEST(LumoStats, TheSeventeenthIdentityCountsOnlyInTheTotals) {
    LumoStats stats;
    for (int i = 0; i < 17; ++i) {
        // The doubled braces print as single ones. Two-digit names keep text order and number
        // order the same, with c02 before c10.
        apply_lumostats_line(stats, status(fmt::format(R"({{"event":"assigned","client":{0},"clientId":"c{0:02}"}})", i)),
                             kH0 + i);
        apply_lumostats_line(stats,
                             status(fmt::format(R"({{"event":"flows","client":{},"targets":[{{"t":"x","p":1,"in":1}}]}})", i)),
                             kH0 + i);
    }
    const Json summary = summarise_lumostats_hour(stats, kH0);
    EXPECT_EQ(summary["totals"]["devices"], 17);
    // The list of clients ends at sixteen, c00 to c15. The bytes of c16 still reach the shared
    // target, which is why its sum is 17.
    EXPECT_EQ(summary["payload"]["clients"].size(), 16u);
    EXPECT_EQ(summary["payload"]["clients"].back()["d"], "c15");
    EXPECT_EQ(summary["payload"]["targets"][0]["in"], 17);
}

TEST(LumoStats, TheQueueKeepsTheThreeNewestHours) {
    LumoStats stats;
    for (int hour = 0; hour < 5; ++hour) {
        apply(stats, {{kH0 + hour * 3600, status(R"({"event":"assigned","client":1,"clientId":"a"})")}});
        // Rolling at the start of the next hour closes the current one and queues its summary.
        // Five hours from 22:00 are queued, and those of 00:00, 01:00 and 02:00 remain.
        roll_lumostats_period(stats, kH0 + hour * 3600 + 3600);
    }
    auto taken = take_queued_summaries(stats);
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0]["hour"], "2023-11-15T00:00:00Z");
    EXPECT_EQ(taken[2]["hour"], "2023-11-15T02:00:00Z");
    EXPECT_TRUE(stats.queue.empty());

    // Put back: not over a newer summary of the same hour, never one unreadable.
    Json newer = taken[2];
    newer["totals"]["connections"] = 99;
    // Queued under 02:00, the same hour as taken[2], before the old summaries come back.
    queue_hour_summary(stats, kH0 + 4 * 3600, newer);
    for (const Json& s : taken) requeue_hour_summary(stats, s);
    // An hour cut short, text that is no time and a summary without an hour are all turned away.
    requeue_hour_summary(stats, Json{{"hour", "2023-11-15T0"}});
    requeue_hour_summary(stats, Json{{"hour", "yesterday, late"}});
    requeue_hour_summary(stats, Json::object());
    taken = take_queued_summaries(stats);
    // Two hours put back plus the newer 02:00 summary make three; the 99 shows that the older one
    // did not replace it.
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[2]["totals"]["connections"], 99);
}

TEST(LumoStats, TheSupervisorFeedsTheDaemonsRecords) {
    DaemonFolder daemon;
    daemon.plan("exit=-\nline=bridge connected\n"
                "line=TEL_VIP_STATUS {\"event\":\"assigned\",\"client\":4,\"clientId\":\"phone\"}\n"
                "line=TEL_VIP_STATUS {\"event\":\"traffic\",\"client\":4,\"in\":300,\"out\":30}\n");
    auto shared = std::make_shared<SharedLumoStats>();
    // The supervisor passes the daemon's lines to this callback while the test goes on, so the
    // test reads the statistics under their mutex.
    auto control = start_vipd_supervisor(daemon.config(std::make_shared<ScriptedSessions>()),
                                         lumostats_line_callback(shared));
    ASSERT_TRUE(control);
    auto seen = [&] {
        std::lock_guard lock(shared->mutex);
        // The check for an empty list guards back(). The traffic line is the last in the plan, so
        // once its 300 bytes are seen, the assignment before it has been applied too.
        return !shared->stats.minutes.empty() && shared->stats.minutes.back().in == 300;
    };
    EXPECT_TRUE(wait_until(seen));
    {
        std::lock_guard lock(shared->mutex);
        EXPECT_EQ(shared->stats.clients, (std::map<std::uint64_t, std::string>{{4, "phone"}}));
        EXPECT_EQ(shared->stats.day_connections, 1u);
    }
    // Called after the lock's scope has ended, so a callback still at work can take the mutex
    // while the supervisor stops.
    stop_vipd_supervisor(**control);
}

}  // namespace lumo_stats_test
}  // namespace telvoro::testing
