/*
 * Checks two steps that follow one another: parsing a JSON answer into a LumoConfig, and applying
 * that config to a service state. Parsing refuses an answer without a known status, but a broken
 * target is dropped alone, with its reason noted in config.dropped. Applying compares the new
 * config with the one held in the state; its effects are read from the log, config.json, the retry
 * states and the ids that reach a recording connector.
 */
#include "devicelumo/config.h"

#include <gtest/gtest.h>

#include "devicelumo/apply.h"
#include "devicelumo/lumo_fixtures.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"

namespace telvoro::devicelumo {
namespace {

using telvoro::testing::LogCapture;
using telvoro::testing::TempDir;

Json target(const std::string& id, Json position, Json reach = "network") {
    return Json{{"device_id", id}, {"position", std::move(position)}, {"reach", std::move(reach)}};
}

LumoConfig parse(Json answer) { return parse_lumo_config(answer).value(); }

TEST(LumoConfigParse, StatusWordIsTrimmedAndCaseFree) {
    EXPECT_EQ(parse(Json{{"status", " Active "}}).status, ConfigStatus::active);
    EXPECT_EQ(parse(Json{{"status", "ACTIVE"}}).status, ConfigStatus::active);
    for (const Json& bad : {Json{{"status", 1}}, Json{{"status", "gone"}}, Json::object(), Json()}) {
        auto refused = parse_lumo_config(bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "the config has no known status");
    }
}

TEST(LumoConfigParse, PollSecondsAreClamped) {
    // 0 and 5000 are pulled to the bounds 60 and 3600. A negative number isn't raised to 60 but
    // gives 300, as null does.
    const std::vector<std::pair<Json, std::uint64_t>> cases{{0, 60}, {5000, 3600}, {"300", 300}, {-5, 300},
                                                            {120, 120}, {nullptr, 300}};
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(parse(Json{{"status", "lobby"}, {"poll_seconds", value}}).poll_seconds, expected) << value;
    }
}

TEST(LumoConfigParse, MalformedTargetsAreDroppedWithTheirReason) {
    // The first target to claim a position or an id keeps it: t2 loses 3 to t1, and the second t1
    // is dropped although position 4 is free. Positions 0 and 1001 are out of range. The dropped
    // texts stay in the order of the answer, while the kept targets are sorted. A malformed id
    // isn't repeated in its text.
    const Json answer{{"status", "active"},
                      {"targets",
                       {target("t1", 3), target("t0", 0), target("t9", 1001), target("t2", 3),
                        target("t1", 4), target("", 5), target("bad id", 6), target("t5", 7, Json()),
                        target("t6", 8, Json{{"kind", "ports"}}), target("t7", 1, "Host")}}};
    const LumoConfig config = parse(answer);
    ASSERT_EQ(config.targets.size(), 2u);
    EXPECT_EQ(config.targets[0].device_id, "t7");  // sorted by position
    EXPECT_EQ(config.targets[0].reach.kind, ReachKind::device);
    EXPECT_EQ(config.targets[1].device_id, "t1");
    EXPECT_EQ(config.dropped,
              (std::vector<std::string>{"target t0: no position", "target t9: no position",
                                        "target t2: position 3 twice", "target t1: listed twice",
                                        "a target without a device_id", "a target with a malformed device_id",
                                        "target t5: reach not understood", "target t6: reach not understood"}));
}

TEST(LumoConfigParse, AFloodOfBrokenTargetsKeepsABoundedListOfTexts) {
    Json targets = Json::array();
    // The valid target comes after the flood, to show that parsing goes on once the list of texts
    // is full.
    for (int i = 0; i < 20'000; ++i) targets.push_back(Json::object());
    targets.push_back(target("t1", 1));
    const LumoConfig config = parse(Json{{"status", "active"}, {"targets", targets}});
    ASSERT_EQ(config.targets.size(), 1u);
    EXPECT_EQ(config.dropped.size(), kMaxDroppedTexts);
    EXPECT_EQ(config.dropped.front(), "a target without a device_id");
}

TEST(LumoConfigParse, PortsAreFilteredSortedAndBounded) {
    auto reach = [](Json ports) {
        Json value{{"kind", "ports"}, {"ports", std::move(ports)}};
        return parse_target_reach(&value);
    };
    EXPECT_EQ(reach(Json{443, "x", 22, 443, 0, 70000})->ports, (std::vector<std::uint16_t>{22, 443}));
    Json seventeen = Json::array();
    // Seventeen valid, distinct ports are refused as a whole instead of being cut to a shorter
    // list.
    for (int p = 1; p <= 17; ++p) seventeen.push_back(p);
    EXPECT_FALSE(reach(seventeen));
    EXPECT_FALSE(parse_target_reach(nullptr));
    EXPECT_EQ(describe_reach(*reach(Json{22})), "port 22");
    EXPECT_EQ(describe_reach(*reach(Json{22, 80})), "ports 22, 80");
}

TEST(LumoConfigParse, RoutingInboundIdAndTargetAddress) {
    auto with = [](Json extra) {
        Json t = target("t1", 1);
        // Members of extra replace or join those of a valid target, so a failing check points to
        // that member. at(0) throws if the target was dropped, so the malformed inbound_id cases
        // also show that the target itself survives.
        t.update(extra);
        return parse(Json{{"status", "active"}, {"targets", {t}}}).targets.at(0);
    };
    EXPECT_EQ(with(Json{{"routing", "FULL"}}).routing, TargetRouting::full);
    // internet_effective is read when routing is absent; an unknown routing word falls back to
    // lan.
    EXPECT_EQ(with(Json{{"internet_effective", "choice"}}).routing, TargetRouting::choice);
    EXPECT_EQ(with(Json{{"routing", "none"}}).routing, TargetRouting::lan);
    EXPECT_TRUE(with(Json{{"inbound_id", "devicelumo:" + std::string(32, 'a')}}).inbound_id);
    EXPECT_FALSE(with(Json{{"inbound_id", "devicelumo:" + std::string(31, 'a')}}).inbound_id);
    EXPECT_FALSE(with(Json{{"inbound_id", "devicelumo:" + std::string(33, 'a')}}).inbound_id);

    auto address = [](const char* status, const char* text) {
        return parse(Json{{"status", status}, {"target_address", text}}).target_address;
    };
    EXPECT_EQ(address("active", " 100.81.0.9 "), "100.81.0.9");
    // A well-formed address isn't enough: 80 in the second part, 255 in the third, and 0 or 255 in
    // the last are refused. Even the good address is ignored while the status is lobby.
    for (const char* bad : {"100.81.255.9", "100.80.0.9", "100.81.0.0", "100.81.0.255"}) {
        EXPECT_FALSE(address("active", bad)) << bad;
    }
    EXPECT_FALSE(address("lobby", "100.81.0.9"));
}

TEST(LumoConfigParse, PausedConfigKeepsNoTargetsButTheDroppedTexts) {
    // Targets are still checked before they are discarded, which is why c, at position 0, leaves
    // its text.
    const LumoConfig config =
        parse(Json{{"status", "paused"}, {"targets", {target("a", 1), target("b", 2), target("c", 0)}}});
    EXPECT_TRUE(config.targets.empty());
    EXPECT_EQ(config.dropped, (std::vector<std::string>{"target c: no position"}));
}

TEST(LumoConfigParse, WrittenConfigReadsBackTheSame) {
    Json t = target("t1", 2, Json{{"kind", "ports"}, {"ports", {80, 22}}});
    t["inbound_id"] = "devicelumo:" + std::string(32, 'Z');
    t["role"] = "db";
    const LumoConfig config = parse(Json{{"status", "active"}, {"targets", {t}}, {"multi_mode", "multi"},
                                         {"waiting_reason", "w"}, {"config_version", "v3"},
                                         {"target_address", "100.81.1.2"}});
    const Json written = Json::parse(serialize_lumo_config(config).dump());
    EXPECT_EQ(serialize_lumo_config(parse(written)), serialize_lumo_config(config));
}

// ---- application ----

class LumoApply : public ::testing::Test {
protected:
    TempDir dir{"lumo-apply"};
    LogCapture log;
    // Declared before state because the connector in state is given a pointer to it: members are
    // destroyed in reverse order, so the connector goes first.
    std::vector<std::string> dropped;
    LumoServiceState state;

    void SetUp() override {
        state.state_dir = dir.path();
        state.connector = std::make_unique<testing::RecordingConnector>(&dropped);
    }
    // Marks targets as up without starting a tunnel, in the two places that are cleared when a
    // tunnel is stopped.
    void connected(std::initializer_list<std::string> ids) {
        for (const auto& id : ids) {
            state.connected_targets.insert(id);
            state.retry_states[id] = RetryUp{1};
        }
    }
    static LumoConfig config(const std::string& version, std::vector<Json> targets, const char* status = "active",
                             const char* mode = "fallback") {
        Json list = Json::array();
        for (auto& t : targets) list.push_back(t);
        return parse(Json{{"status", status}, {"config_version", version}, {"targets", list}, {"multi_mode", mode}});
    }
};

TEST_F(LumoApply, SameVersionReplacesSilently) {
    apply_lumo_config(state, config("v1", {target("a", 1)}));
    connected({"a"});
    const auto before = log.text();
    // Deleting the file makes a rewrite visible. The version decides whether a change counts:
    // under the same v1 the new reach of a and the added b enter state.config, but nothing is
    // logged, saved or stopped.
    fs::remove(dir / "config.json");
    apply_lumo_config(state, config("v1", {target("a", 1, "device"), target("b", 2)}));
    EXPECT_EQ(log.text(), before);
    EXPECT_FALSE(fs::exists(dir / "config.json"));
    EXPECT_TRUE(dropped.empty());
    EXPECT_EQ(state.config->targets.size(), 2u);
}

TEST_F(LumoApply, RenameOrMoveKeepsTheTunnelButNewPortsStopIt) {
    Json a = target("a", 1, Json{{"kind", "ports"}, {"ports", {22}}});
    Json b = target("b", 2);
    apply_lumo_config(state, config("v1", {a, b}));
    connected({"a", "b"});
    // Target a changes its name and place, b its reach. A changed reach ends the tunnel, so b
    // alone is stopped and loses its retry state.
    a["device_name"] = "renamed";
    a["position"] = 5;
    b["reach"] = Json{{"kind", "ports"}, {"ports", {22, 80}}};
    apply_lumo_config(state, config("v2", {a, b}));
    EXPECT_EQ(dropped, (std::vector<std::string>{"b"}));
    EXPECT_TRUE(log.has("devicelumo: b: stopped (config changed)"));
    EXPECT_TRUE(log.has("devicelumo: config v2 - active, 2 target(s), fallback"));
    EXPECT_TRUE(state.retry_states.contains("a"));
    EXPECT_FALSE(state.retry_states.contains("b"));
    EXPECT_TRUE(fs::exists(dir / "config.json"));
}

TEST_F(LumoApply, ModeChangeOrAnInactiveStatusStopsEveryTunnel) {
    apply_lumo_config(state, config("v1", {target("a", 1), target("b", 2)}));
    connected({"a", "b"});
    apply_lumo_config(state, config("v2", {target("a", 1), target("b", 2)}, "active", "multi"));
    EXPECT_EQ(dropped, (std::vector<std::string>{"a", "b"}));
    dropped.clear();
    connected({"a"});
    // The mode stays multi, so this stop comes from the paused status and not from another mode
    // change.
    apply_lumo_config(state, config("v3", {target("a", 1)}, "paused", "multi"));
    EXPECT_EQ(dropped, (std::vector<std::string>{"a"}));
    EXPECT_TRUE(state.connected_targets.empty());
}

TEST_F(LumoApply, ServiceTextIsLoggedWithoutControlCharacters) {
    // The newline vanishes from the version. In the reason the escape byte goes, but the printable
    // [2J after it stays.
    LumoConfig c = config("v\n1", {});
    c.waiting_reason = "wait\x1b[2J";
    apply_lumo_config(state, std::move(c));
    EXPECT_TRUE(log.has("devicelumo: config v1 - active (wait[2J), 0 target(s), fallback"));
}

}  // namespace
}  // namespace telvoro::devicelumo
