/*
 * Tests how the route prefixes offered by several tunnels are shared out and turned into add and
 * delete commands. The RouteSync fixture calls sync_multi_routes directly over in-memory tunnels,
 * whose address, installed prefixes and info carry over from one sync to the next. The TwoHelpers
 * fixture drives the real connector with fake helper processes and reads back the commands they
 * recorded. In both, a test changes the offers or the set of tunnels, lets a sync happen and
 * compares the commands, which hold only the difference from what is already installed.
 */
#include "devicelumo/multi_target.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "devicelumo/tunnel_fixtures.h"
#include "fakes/log_capture.h"
#include "fakes/wait_until.h"

namespace telvoro::devicelumo {
namespace {

using telvoro::testing::LogCapture;
using Lines = std::vector<std::string>;

// One tunnel's side of a sync: what it offers and what it was sent.
struct FakeTunnel {
    std::string id;
    std::string interface;
    std::uint32_t position;
    Json assignment;
    bool full = false;
    bool writable = true;
    // The address that the installed set belongs to. When the assignment brings another one, the
    // sync forgets the installed prefixes and adds them anew.
    std::string assigned_address;
    // Prefixes whose add command went out. A failed send leaves its prefix out, which is what
    // makes the next sync try again.
    std::set<std::string> installed;
    TunnelInfo info;
    // Holds the lines of the latest sync only, since sync() clears it first.
    Lines sent;
};

class RouteSync : public ::testing::Test {
protected:
    std::vector<FakeTunnel> tunnels;  // in id order
    // The same object goes into each sync of a test; tests for messages logged once sync twice and
    // still expect a single line.
    RouteSyncMemory memory;
    LogCapture log;

    void SetUp() override { tunnels.reserve(8); }  // the tests hold references into it
    FakeTunnel& add(std::string id, std::uint32_t position, Json assignment) {
        FakeTunnel& t = tunnels.emplace_back();
        t.id = std::move(id);
        // Interfaces are numbered in the order of adding, so the first tunnel is telvip0 whatever
        // its position.
        t.interface = "telvip" + std::to_string(tunnels.size() - 1);
        t.position = position;
        t.assignment = std::move(assignment);
        return t;
    }
    // Builds a fresh view for each call but hands out pointers into the tunnels, so what the sync
    // writes is still there the next time. The send callback holds a reference to its tunnel and
    // must not outlive the call.
    void sync() {
        std::vector<RouteTunnel> view;
        for (auto& t : tunnels) {
            t.sent.clear();
            view.push_back({t.id, t.interface, t.position, t.full,
                            t.assignment.is_null() ? std::nullopt : std::optional<Json>(t.assignment),
                            &t.assigned_address, &t.installed, &t.info, [&t](std::string_view line) -> Status {
                                // Fails before recording, so an unsent command leaves no trace in
                                // `sent`.
                                if (!t.writable) return fail("the Varnet helper is not running");
                                t.sent.emplace_back(line);
                                return {};
                            }});
        }
        sync_multi_routes(view, memory);
    }
    static std::string cmd(const std::string& op, const std::string& prefix) {
        // Commands are compared as text, so the order of the keys and the closing newline are part
        // of the expectation.
        return R"({"cmd":"route","op":")" + op + R"(","prefix":")" + prefix + "\"}\n";
    }
};

TEST(RoutePrefix, Normalisation) {
    EXPECT_EQ(normalise_prefix("10.1.2.3", 24), "10.1.2.0/24");
    EXPECT_EQ(normalise_prefix(" 10.1.2.3 ", 32), "10.1.2.3/32");
    // Length 0 has to clear all 32 bits, a case where shifting a 32-bit mask by 32 would be
    // undefined.
    EXPECT_EQ(normalise_prefix("10.1.2.3", 0), "0.0.0.0/0");
    // A length above 32, an IPv6 address and an incomplete address give no prefix at all.
    EXPECT_EQ(normalise_prefix("10.1.2.3", 33), std::nullopt);
    EXPECT_EQ(normalise_prefix("fd00::", 8), std::nullopt);
    EXPECT_EQ(normalise_prefix("10.1.2", 8), std::nullopt);
}

TEST(RoutePrefix, NeverRoutedRanges) {
    struct Case {
        std::string prefix;
        bool full;
        std::optional<std::string_view> reason;
    };
    const std::vector<Case> cases{
        {"0.0.0.0/0", false, "the default route is only for a target with full routing"},
        {"0.0.0.0/0", true, std::nullopt},
        {"0.0.0.0/8", true, "this network"},
        {"0.1.0.0/16", false, "this network"},
        {"127.0.0.0/8", true, "loopback"},
        {"127.5.0.0/16", false, "loopback"},
        {"169.254.0.0/16", false, "link-local"},
        {"169.254.9.0/24", false, "link-local"},
        {"224.0.0.0/4", true, "multicast"},
        {"239.1.2.0/24", false, "multicast"},
        {"10.0.0.0/8", false, std::nullopt},
        {"169.0.0.0/8", false, std::nullopt},
        {"240.0.0.0/4", false, std::nullopt},
    };
    for (const auto& k : cases) EXPECT_EQ(refused_prefix_reason(k.prefix, k.full), k.reason) << k.prefix;
}

TEST_F(RouteSync, TheEarlierTargetClaimsASharedPrefixAndTheLaterGetsItWhenItGoes) {
    // Ids and positions in opposite orders: the position decides.
    add("a", 2, {{"address", "100.96.0.2"}, {"routes", {"10.1.0.0/16"}}});
    add("b", 1, {{"address", "100.96.1.2"}, {"routes", {"10.1.0.0/16", " 10.2.3.4/16 "}}});
    sync();
    EXPECT_EQ(tunnels[0].sent, Lines{});
    EXPECT_EQ(tunnels[1].sent, (Lines{cmd("add", "10.1.0.0/16"), cmd("add", "10.2.0.0/16")}));
    EXPECT_EQ(tunnels[1].info.routes, (Lines{"10.1.0.0/16", "10.2.0.0/16"}));
    const std::string warning =
        "devicelumo: 10.1.0.0/16 is offered by b (telvip1) and a (telvip0) - b wins (earlier in the order); telvip0 "
        "reaches it only through telvip1";
    EXPECT_TRUE(log.has(warning)) << log.text();
    // With nothing changed, the conflict is not logged again and the installed prefixes are not
    // sent again.
    sync();
    EXPECT_EQ(log.count(warning), 1u);
    EXPECT_EQ(tunnels[1].sent, Lines{});

    // Removes b, the holder of the shared prefix. The claim is worked out anew in each sync, so a
    // gets its add now.
    tunnels.pop_back();
    sync();
    EXPECT_EQ(tunnels[0].sent, Lines{cmd("add", "10.1.0.0/16")});
    EXPECT_TRUE(log.has("devicelumo: a: route 10.1.0.0/16 via telvip0"));
}

TEST_F(RouteSync, OffersAreReadFromTheAssignment) {
    auto& t = add("a", 1, {{"address", "100.81.5.7"},
                           {"prefixLen", 24},
                           {"routes", {"10.1.2.3/24", "10.1.2.3/33", "fd00::/8", "10.1.2.3", 7, "10.9.0.0/x"}}});
    sync();
    EXPECT_EQ(t.sent, (Lines{cmd("add", "10.1.2.0/24"), cmd("add", "100.81.5.0/24")}));
    EXPECT_EQ(t.info.local_varnet, "100.81.5.7");
}

TEST_F(RouteSync, AddsComeFirstThenDeletesAndANewAddressStartsOver) {
    auto& t = add("a", 1, {{"address", "100.96.0.2"}, {"routes", {"10.3.0.0/16", "10.4.0.0/16"}}});
    // State as an earlier sync would have left it. The address below matches the assignment, so
    // these prefixes count as installed and need a delete.
    t.installed = {"10.1.0.0/16", "10.2.0.0/16"};
    t.assigned_address = "100.96.0.2";
    sync();
    // New routes go in before old ones are taken out, each group in ascending order.
    EXPECT_EQ(t.sent, (Lines{cmd("add", "10.3.0.0/16"), cmd("add", "10.4.0.0/16"), cmd("del", "10.1.0.0/16"),
                             cmd("del", "10.2.0.0/16")}));
    EXPECT_TRUE(log.has("devicelumo: a: route 10.1.0.0/16 removed from telvip0"));

    // The installed set is dropped along with the old address, so both prefixes are added again
    // although they were sent a moment ago, and no deletes are sent.
    t.assignment["address"] = "100.96.0.3";
    sync();
    EXPECT_EQ(t.sent, (Lines{cmd("add", "10.3.0.0/16"), cmd("add", "10.4.0.0/16")}));
    EXPECT_EQ(t.info.local_varnet, "100.96.0.3");
}

TEST_F(RouteSync, ATunnelWithoutAddressClaimsButIsSentNothing) {
    // Position 1 claims the prefix even before an address is assigned. The later tunnel therefore
    // does not get it in the meantime, although it could be sent commands already.
    add("a", 1, {{"routes", {"10.1.0.0/16"}}});
    add("b", 2, {{"address", "100.96.1.2"}, {"routes", {"10.1.0.0/16"}}});
    sync();
    EXPECT_EQ(tunnels[0].sent, Lines{});
    EXPECT_EQ(tunnels[1].sent, Lines{});
}

TEST_F(RouteSync, AnUnsentCommandIsTriedAgain) {
    auto& t = add("a", 1, {{"address", "100.96.0.2"}, {"routes", {"10.1.0.0/16"}}});
    t.writable = false;
    sync();
    EXPECT_TRUE(log.has("devicelumo: a: route command to telvip0 not sent: the Varnet helper is not running"));
    // Marking the prefix as installed here would hide it from the next sync, and the route would
    // never be set.
    EXPECT_TRUE(t.installed.empty());
    t.writable = true;
    sync();
    EXPECT_EQ(t.sent, Lines{cmd("add", "10.1.0.0/16")});
}

TEST_F(RouteSync, PrefixesNoTunnelMayCarryAreDroppedAndLoggedOnce) {
    const Json routes = {"0.0.0.0/0", "127.0.0.0/8", "169.254.0.0/16", "224.0.0.0/4", "0.0.0.0/8", "10.1.0.0/16"};
    auto& lan = add("a", 1, {{"address", "100.96.0.2"}, {"routes", routes}});
    auto& full = add("b", 2, {{"address", "100.96.1.2"}, {"routes", {"0.0.0.0/0", "127.0.0.1/32"}}});
    full.full = true;
    sync();
    // The second sync meets the same refusals and must not log them again.
    sync();
    EXPECT_EQ(lan.installed, (std::set<std::string>{"10.1.0.0/16"}));
    EXPECT_EQ(full.installed, (std::set<std::string>{"0.0.0.0/0"}));
    EXPECT_EQ(log.count("devicelumo: a: route 0.0.0.0/0 offered by the target is not used (the default route is only "
                        "for a target with full routing)"),
              1u);
    EXPECT_EQ(log.count("devicelumo: a: route 127.0.0.0/8 offered by the target is not used (loopback)"), 1u);
    EXPECT_EQ(log.count("devicelumo: b: route 127.0.0.1/32 offered by the target is not used (loopback)"), 1u);
    // Five refusals for a and one for b, whose default route is allowed by full routing.
    EXPECT_EQ(log.count("offered by the target is not used"), 6u);
}

TEST_F(RouteSync, AHugeOfferIsCutToTheFirstRoutesAndToldOnce) {
    Json routes = Json::array();
    for (int i = 0; i < 300; ++i) routes.push_back(fmt::format("10.{}.{}.0/24", i / 256, i % 256));
    auto& t = add("a", 1, {{"address", "100.96.0.2"}, {"routes", routes}});
    sync();
    sync();
    EXPECT_EQ(t.installed.size(), kMaxRoutesPerTunnel);
    EXPECT_EQ(t.installed.count("10.0.0.0/24"), 1u);  // the first in ascending order
    EXPECT_EQ(log.count("devicelumo: a: the target offers 300 routes - only the first 256 are used"), 1u);
}

// The real connector with two fake helpers in multi mode.
class TwoHelpers : public ::testing::Test {
protected:
    void SetUp() override {
        // Writing to a helper that has already exited would otherwise end the whole test process;
        // ignored, the signal becomes a write error.
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_GT(bridge_.port(), 0);
        const fs::path bin = dir_ / "bin" / "telvoro-vip";
        fs::create_directories(bin.parent_path());
        fs::copy_file(testing::kFakeHelper, bin);
        ::setenv("TEL_VIP_HELPER_BIN", bin.c_str(), 1);
        fs::create_directories(dir_ / "net");
        TunnelSettings settings;
        settings.bridge_url = bridge_.url();
        settings.state_dir = dir_ / "state";
        settings.verify_helper = [](const fs::path&) -> Status { return fail("no signed manifest is kept beside it"); };
        settings.host_check = [] { return std::optional<TargetFailure>(); };
        settings.net_dir = dir_ / "net";
        // Ended by each helper's assignment; only bounds one that never comes.
        settings.connect_limit = std::chrono::seconds(30);
        // The first call gives a factory, which then builds the connector for this identity and
        // key.
        connector_ = new_target_connector(settings)(LumoIdentity{"dev-1", "comp-1", "install-1", key_.text(), 1}, key_);
    }
    void TearDown() override {
        // Goes first, while the helper's variables, the bridge and the folder still exist. It also
        // runs when SetUp stopped early and the pointer is still null.
        connector_.reset();
        ::unsetenv("TEL_VIP_HELPER_BIN");
        ::unsetenv("FAKE_TELVORO_VIP_PLAN");
    }
    // Connects a target whose helper is given this assignment.
    void connect(const std::string& id, std::uint32_t position, Json assignment) {
        const fs::path plan = dir_ / (id + "-plan.json");
        testing::write_file(plan, Json{{"features", {"secrets_stdin", "self_only", "ifname", "route_cmd"}},
                                       {"relay", {{"send", Json::array()}}},
                                       {"assign", std::move(assignment)},
                                       {"record", (dir_ / (id + ".jsonl")).string()}}
                                      .dump());
        ::setenv("FAKE_TELVORO_VIP_PLAN", plan.c_str(), 1);  // read by the helper as it starts
        LumoTarget target;
        target.device_id = id;
        target.position = position;
        LumoConfig config;
        config.multi_mode = true;
        auto info = connector_->connect_target(target, config);
        // A failed ASSERT leaves only this function, so the calling test goes on to its next line.
        ASSERT_TRUE(info) << info.error().message;
    }
    // Gives the recorded commands in the order received. A record that does not exist yet counts
    // as empty, so this can be polled from the start.
    Lines commands(const std::string& id) const {
        Lines out;
        const fs::path record = dir_ / (id + ".jsonl");
        if (!fs::exists(record)) return out;
        for (auto& r : testing::read_json_lines(record)) {
            if (r["event"] == "cmd") out.push_back(r["line"].get<std::string>());
        }
        return out;
    }
    // Unlike the RouteSync version this has no newline, because the helper records each line
    // without it.
    static std::string cmd(const std::string& op, const std::string& prefix) {
        return R"({"cmd":"route","op":")" + op + R"(","prefix":")" + prefix + "\"}";
    }

    telvoro::testing::TempDir dir_{"two-helpers"};
    DeviceKey key_ = DeviceKey::generate().value();
    // Takes the folder and the key, so both have to be declared before it.
    testing::BridgeStandIn bridge_{dir_.path(), key_};
    std::unique_ptr<TargetConnector> connector_;
    LogCapture log_;
};

TEST_F(TwoHelpers, RoutesAreClaimedByPositionAndHandedOnWhenATunnelGoes) {
    using telvoro::testing::wait_until;
    connect("late", 2, {{"address", "100.96.0.2"}, {"prefixLen", 24}, {"routes", {"10.1.0.0/16", "0.0.0.0/0"}}});
    // Two commands and not three: the default route is refused without full routing, and prefixLen
    // 24 adds the tunnel's own network.
    ASSERT_TRUE(wait_until([&] { return commands("late").size() == 2; }));
    EXPECT_EQ(commands("late"), (Lines{cmd("add", "10.1.0.0/16"), cmd("add", "100.96.0.0/24")}));

    connect("early", 1, {{"address", "100.96.1.2"}, {"routes", {"10.1.0.0/16", "10.2.0.0/16"}}});
    // Each helper writes its own record, so both are awaited: two adds for early and, as the third
    // command for late, the delete of the prefix it loses.
    ASSERT_TRUE(wait_until([&] { return commands("early").size() == 2 && commands("late").size() == 3; }));
    EXPECT_EQ(commands("early"), (Lines{cmd("add", "10.1.0.0/16"), cmd("add", "10.2.0.0/16")}));
    EXPECT_EQ(commands("late").back(), cmd("del", "10.1.0.0/16"));
    EXPECT_EQ(connector_->tunnel_info("late")->routes, Lines{"100.96.0.0/24"});
    EXPECT_EQ(connector_->tunnel_info("early")->interface, "telvip1");
    EXPECT_TRUE(log_.has("devicelumo: 10.1.0.0/16 is offered by early (telvip1) and late (telvip0)"));
    EXPECT_EQ(log_.count("route 0.0.0.0/0 offered by the target is not used"), 1u);

    connector_->refresh_routes();  // nothing changed: nothing sent
    connector_->drop_target("early");
    // The fourth command follows two adds and one delete, so the refresh above must not have
    // contributed one.
    ASSERT_TRUE(wait_until([&] { return commands("late").size() == 4; }));
    EXPECT_EQ(commands("late").back(), cmd("add", "10.1.0.0/16"));
    EXPECT_EQ(connector_->tunnel_info("late")->routes, (Lines{"10.1.0.0/16", "100.96.0.0/24"}));
}

}  // namespace
}  // namespace telvoro::devicelumo
