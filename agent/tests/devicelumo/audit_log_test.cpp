/*
 * Feeds reports of inbound traffic through the audit code and checks both of its outputs: JSON
 * lines in audit.log and the counters in state.inbound_summary. A record is built from a report
 * and the target names of the config; appending writes the records, rotates the file by size and
 * adds to the summary. The summary outlives failed writes and failed polls, until an answered poll
 * carries it off and empties it.
 */
#include "devicelumo/audit_log.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "devicelumo/lumo_fixtures.h"
#include "devicelumo/runner_fixtures.h"
#include "devicelumo/service.h"

namespace telvoro::devicelumo {
namespace audit_log_test {

using telvoro::testing::slurp;
constexpr std::uint64_t kNow = 1'700'000'000;

Json inbound(Json fields) {
    fields["type"] = "inbound";
    return fields;
}

TEST(AuditRecord, FieldsFollowTheEvent) {
    const std::map<std::string, std::string> names{{"t1", "Web"}};
    struct Case {
        std::string name;
        InboundReport report;
        std::optional<std::string> line;  // none: no record
    };
    const std::string base = R"({"time":"2023-11-14T22:13:20Z","ts":1700000000,)";
    // ALLOWED in capitals and a missing action are both recorded as dropped. Values of the wrong
    // kind turn into empty text or 0, as proto 6, port -1 and 1.5 bytes do, while port 70000
    // passes unchanged. A suppressed count of 0 and an empty interface leave their fields out.
    const std::vector<Case> cases{
        {"full",
         {"t1",
          inbound({{"action", "allowed"}, {"proto", "tcp"}, {"src", "100.96.0.7"}, {"src_port", 5123},
                   {"dst", "100.96.0.2"}, {"dst_port", 22}, {"bytes", 60}, {"suppressed", 12},
                   {"interface", "eth0"}}),
          "telvip1"},  // the tunnel's interface stands for the helper's own
         base + R"("target":"t1","target_name":"Web","action":"allowed","proto":"tcp","src":"100.96.0.7",)"
                R"("dst":"100.96.0.2","src_port":5123,"dst_port":22,"bytes":60,"suppressed_before":12,)"
                R"("interface":"telvip1"})"},
        {"upper-case action, unknown target, odd numbers",
         {"gone", inbound({{"action", "ALLOWED"}, {"src_port", 70000}, {"dst_port", -1}, {"bytes", 1.5},
                           {"suppressed", 0}, {"proto", 6}}),
          ""},
         base + R"("target":"gone","target_name":"","action":"dropped","proto":"","src":"","dst":"",)"
                R"("src_port":70000,"dst_port":0,"bytes":0})"},
        {"long texts are cut",
         {"t1", inbound({{"src", std::string(100, 'a')}, {"interface", std::string(70, 'i')}}), ""},
         base + R"("target":"t1","target_name":"Web","action":"dropped","proto":"","src":")" + std::string(64, 'a') +
             R"(","dst":"","src_port":0,"dst_port":0,"bytes":0,"interface":")" + std::string(64, 'i') + "\"}"},
        {"another type", {"t1", Json{{"type", "path"}, {"src", "x"}}, ""}, std::nullopt},
        {"no object", {"t1", Json("inbound"), ""}, std::nullopt},
    };
    for (const auto& k : cases) {
        auto record = build_audit_record(k.report, names, kNow);
        ASSERT_EQ(record.has_value(), k.line.has_value()) << k.name;
        if (record) {
            EXPECT_EQ(to_compact_json(*record), *k.line) << k.name;
        }
    }
}

class AuditLog : public testing::RunnerTest {
protected:
    void append(std::vector<InboundReport> reports, std::uint64_t now = kNow) {
        append_audit_records(state, reports, now);
    }
    // Target, protocol and action are fixed, so two reports differ in their summary key by source
    // and port alone.
    static InboundReport report(std::string src, std::uint64_t port = 22, int suppressed = 0) {
        return {"t1", inbound({{"src", std::move(src)}, {"proto", "tcp"}, {"dst_port", port}, {"action", "allowed"},
                               {"suppressed", suppressed}}),
                ""};
    }
};

TEST_F(AuditLog, LinesAreAppendedOwnerOnlyAndCounted) {
    use(testing::make_config(1, false));
    // The first call writes three lines, since the report of another type makes none, and the
    // second adds one. The second has the earlier time, so since must be the smallest time seen,
    // not the first. Suppressed packets are summed apart: source a counts 3, not 15.
    append({report("a"), report("a", 22, 12), {"t1", Json{{"type", "other"}}, ""}, report("b", 80)}, kNow + 5);
    append({report("a")}, kNow);
    const std::string text = slurp(dir / "audit.log");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
    struct stat st{};
    ASSERT_EQ(::stat((dir / "audit.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto& s = state.inbound_summary;
    EXPECT_EQ(s.since, kNow);
    EXPECT_EQ(s.until, kNow + 5);
    EXPECT_EQ(s.suppressed, 12u);
    EXPECT_EQ((s.entries.at({"a", "tcp", 22, "allowed"})), 3u);
    EXPECT_EQ((s.entries.at({"b", "tcp", 80, "allowed"})), 1u);
}

TEST_F(AuditLog, RotatesAtFiveMebibytesKeepingThree) {
    for (int round = 1; round <= 4; ++round) {
        // The temporary stream truncates the file and closes at the end of the statement, so the
        // bytes are on disk before the append. A file exactly at the limit is already moved aside.
        // After four rounds the files of 4, 3 and 2 remain and the one of 1 is gone.
        std::ofstream(dir / "audit.log", std::ios::binary)
            << std::string(kAuditLogRotateBytes, static_cast<char>('0' + round));
        append({report("x")});
    }
    EXPECT_EQ(slurp(dir / "audit.log.1").front(), '4');
    EXPECT_EQ(slurp(dir / "audit.log.2").front(), '3');
    EXPECT_EQ(slurp(dir / "audit.log.3").front(), '2');
    EXPECT_FALSE(fs::exists(dir / "audit.log.4"));
    EXPECT_EQ(slurp(dir / "audit.log").front(), '{');
}

TEST_F(AuditLog, AFloodInOneTickIsSplitSoNoFileOutgrowsTheReader) {
    // With its newline the file starts 99 bytes under the limit, so it isn't due for rotation when
    // the tick begins and has to be split in the middle of it.
    std::ofstream(dir / "audit.log", std::ios::binary) << std::string(kAuditLogRotateBytes - 100, '#') << '\n';
    // About 3 MiB of lines in one tick: a device name of the config as long as
    // the service likes is cut in each line.
    auto config = testing::make_config(1, false);
    config.targets[0].device_id = "t1";
    config.targets[0].device_name = std::string(1000, 'n');
    use(config);
    std::vector<InboundReport> flood(12'000, report(std::string(64, 's')));
    append(flood);
    const std::string older = slurp(dir / "audit.log.1");
    const std::string newer = slurp(dir / "audit.log");
    EXPECT_LE(older.size(), kAuditLogRotateBytes + kAuditLogSlackBytes);
    // The split must fall between two lines. The extra one in the count below is the line of #
    // characters.
    EXPECT_EQ(older.back(), '\n');
    EXPECT_EQ(std::count(older.begin(), older.end(), '\n') + std::count(newer.begin(), newer.end(), '\n'),
              12'000 + 1) << "no line lost at the split";
    const auto first = parse_json(newer.substr(0, newer.find('\n'))).value();
    EXPECT_EQ(first["target_name"], std::string(120, 'n'));

    // An ordinary tick after it is one write, as before.
    append({report("a")});
    EXPECT_FALSE(fs::exists(dir / "audit.log.2"));
}

TEST_F(AuditLog, AFailedWriteLosesTheLinesButNotTheCounts) {
    // A FIFO without a reader takes the place of the log. A plain blocking open for writing would
    // hang here, so the append has to fail at once; the report still reaches the summary.
    ASSERT_EQ(::mkfifo((dir / "audit.log").c_str(), 0600), 0);
    append({report("a")});
    EXPECT_TRUE(log.has("devicelumo: audit.log not written: "));
    EXPECT_EQ(state.inbound_summary.entries.size(), 1u);
}

TEST_F(AuditLog, TheSummaryKeptWhilePollsFailIsBounded) {
    std::vector<InboundReport> reports;
    // Each port makes a key of its own, so the last three find the table full and go to overflow.
    for (std::size_t i = 0; i < kMaxInboundSummaryKeys + 3; ++i) reports.push_back(report("s", 1 + i));
    reports.push_back(report("s", 1));  // a kept key still counts
    append(reports);
    const auto& s = state.inbound_summary;
    EXPECT_EQ(s.entries.size(), kMaxInboundSummaryKeys);
    EXPECT_EQ(s.overflow, 3u);
    EXPECT_EQ((s.entries.at({"s", "tcp", 1, "allowed"})), 2u);
    EXPECT_EQ(log.count("the inbound summary holds 4096 kinds of flows"), 1u);

    // A failed poll keeps the summary; the next answered one carries it and empties it.
    auto api = std::make_shared<testing::ScriptedApi>();
    state.api = testing::scripted_client(api);
    api->unreachable();
    api->answer(200, R"({"status":"lobby"})");
    EXPECT_FALSE(poll_config(state, kNow));
    EXPECT_EQ(state.inbound_summary.overflow, 3u);
    EXPECT_FALSE(poll_config(state, kNow + 60));
    // Index 1 is the second request, as the unreachable one was recorded too. It lists 50 of the
    // 4096 kinds; truncated counts the other 4046 plus the 3 that overflowed, 4049 in total.
    const Json sent = api->body(1)["inbound"];
    EXPECT_EQ(sent["entries"].size(), 50u);
    EXPECT_EQ(sent["truncated"], kMaxInboundSummaryKeys - 50 + 3);
    EXPECT_FALSE(state.inbound_summary.holds_anything());
}

}  // namespace audit_log_test
}  // namespace telvoro::devicelumo
