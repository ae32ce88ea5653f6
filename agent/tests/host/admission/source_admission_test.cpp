/*
 * Checks which incoming connections the host keeps, under which canonical address a kept one is
 * counted, and how the settings behind that choice are read. The tests call decide_source with a
 * peer address, the local address it reached, the settings, a CgnatNotices object and a hand-made
 * time, so neither sockets nor a real clock are involved. The notices object carries the reporting
 * state from one call to the next, so calls that share it depend on their order. Connections from
 * this host can also carry the account at their other end, and the last test takes such addresses
 * to PeerLimits to see rate and places kept apart by account.
 */
#include "host/admission/source_admission.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "host/admission/peer_limits.h"


namespace telvoro {
namespace {

using namespace std::chrono_literals;

// A text that does not parse fails the running test but lets it go on with a default address, so a
// typo in a table shows up as a failure naming the text.
IpAddress ip(const char* text) {
    auto parsed = IpAddress::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(IpAddress{});
}

TEST(SourceAdmission, AddressesThatMayStayAndTheirCanonicalForm) {
    struct Case {
        const char* peer;
        const char* local;
        bool keep;
        const char* canonical;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", true, "127.0.0.1"},
        {"127.8.9.10", "127.0.0.1", true, "127.0.0.1"},
        {"::1", "::1", true, "127.0.0.1"},
        {"10.1.2.3", "10.0.0.1", true, "10.1.2.3"},
        {"172.16.0.1", "10.0.0.1", true, "172.16.0.1"},
        {"172.32.0.1", "10.0.0.1", false, ""},
        {"192.168.1.20", "192.168.1.2", true, "192.168.1.20"},
        {"169.254.3.3", "192.168.1.2", true, "169.254.3.3"},
        {"8.8.8.8", "192.168.1.2", false, ""},
        {"fd12::5", "fd12::1", true, "fd12::5"},
        {"fe80::1", "fd12::1", true, "fe80::1"},
        {"2001:db8::1", "fd12::1", false, ""},
        // IPv4-mapped addresses are judged by their IPv4 part and counted as IPv6.
        {"::ffff:192.168.1.9", "::ffff:192.168.1.2", true, "::ffff:192.168.1.9"},
        {"::ffff:8.8.8.8", "::ffff:192.168.1.2", false, ""},
        // The host talking to itself over a public address.
        {"203.0.113.7", "203.0.113.7", true, "127.0.0.1"},
    };
    CgnatNotices notices;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer);
        const auto decision = decide_source(ip(c.peer), ip(c.local), {}, notices, MonoTime{});
        EXPECT_EQ(decision.keep, c.keep);
        // The canonical form is compared for kept sources alone; the refused rows make no claim
        // about it.
        if (c.keep) {
            EXPECT_EQ(decision.canonical.to_string(), c.canonical);
        }
    }
}

TEST(SourceAdmission, VarnetOnlyKeepsLoopbackAlone) {
    CgnatNotices notices;
    const AcceptSettings varnet_only{.varnet_only = true};
    // Both refused sources are kept under default settings: the LAN address in the table above,
    // the carrier-NAT one in the next test. The refusal therefore comes from varnet_only.
    EXPECT_FALSE(decide_source(ip("192.168.1.20"), ip("192.168.1.2"), varnet_only, notices, MonoTime{}).keep);
    EXPECT_FALSE(decide_source(ip("100.80.3.4"), ip("192.168.1.2"), varnet_only, notices, MonoTime{}).keep);
    EXPECT_TRUE(decide_source(ip("127.0.0.1"), ip("127.0.0.1"), varnet_only, notices, MonoTime{}).keep);
}

TEST(SourceAdmission, CarrierNatSourcesOutsideThePoolsAreReportedHourly) {
    testing::LogCapture log;
    CgnatNotices notices;
    const MonoTime start{};
    const IpAddress local = ip("192.168.1.2");
    const std::string admitted =
        "agentic lumo host: a carrier-NAT source outside Varnet's ranges (100.90.0.1) - admitted (report mode; "
        "TELVORO_AGENT_CGNAT_STRICT=1 drops it) (N-9)";

    // Two carrier-NAT addresses that are admitted without a notice. The zero count has to be taken
    // before the next block, since the capture keeps collecting lines.
    EXPECT_TRUE(decide_source(ip("100.80.3.4"), local, {}, notices, start).keep);
    EXPECT_TRUE(decide_source(ip("100.79.0.9"), local, {}, notices, start).keep);
    EXPECT_EQ(log.count("carrier-NAT"), 0u);

    // A repeat notice is due a full hour after the last: 3599 s later is still quiet, 3600 s later
    // logs a second line. The source is admitted whether or not a line is written.
    EXPECT_TRUE(decide_source(ip("100.90.0.1"), local, {}, notices, start).keep);
    EXPECT_TRUE(decide_source(ip("100.90.0.1"), local, {}, notices, start + 3599s).keep);
    EXPECT_EQ(log.count(admitted), 1u) << log.text();
    EXPECT_TRUE(decide_source(ip("100.90.0.1"), local, {}, notices, start + 3600s).keep);
    EXPECT_EQ(log.count(admitted), 2u);

    const AcceptSettings strict{.cgnat_strict = true};
    EXPECT_FALSE(decide_source(ip("100.91.0.1"), local, strict, notices, start).keep);
    EXPECT_FALSE(decide_source(ip("100.91.0.1"), local, strict, notices, start + 1s).keep);
    EXPECT_EQ(log.count("(100.91.0.1) - dropped (N-9)"), 1u);

    const AcceptSettings pool{.extra_pool = parse_vip_pool("100.90.0.0/16")};
    EXPECT_TRUE(decide_source(ip("100.90.7.7"), local, pool, notices, start).keep);
    EXPECT_EQ(log.count("100.90.7.7"), 0u);
}

TEST(SourceAdmission, VipPoolSetting) {
    struct Case {
        std::optional<std::string_view> value;
        std::optional<const char*> network;
        int prefix;
    };
    const Case cases[] = {
        {"100.90.0.0/16", "100.90.0.0", 16},
        {" 100.90.0.0 / 24 ", "100.90.0.0", 24},
        {"100.64.0.0/32", "100.64.0.0", 32},
        {"10.0.0.0/8", std::nullopt, 0},
        {"100.90.0.0/40", std::nullopt, 0},
        {"100.90.0.0/99999999999999999999999", std::nullopt, 0},
        {"100.90.0.0", std::nullopt, 0},
        {"100.90.0.0/-1", std::nullopt, 0},
        {"fd00::/8", std::nullopt, 0},
        {"", std::nullopt, 0},
        {std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value.value_or("<unset>")));
        const auto pool = parse_vip_pool(c.value);
        // Both sides must agree before the expected network is dereferenced below, so a mismatch
        // ends the test here.
        ASSERT_EQ(pool.has_value(), c.network.has_value());
        if (pool) {
            EXPECT_EQ(pool->address.to_string(), *c.network);
            EXPECT_EQ(pool->prefix, c.prefix);
        }
    }
}

TEST(SourceAdmission, EnvironmentSwitches) {
    struct Case {
        std::optional<std::string_view> value;
        bool set;
    };
    // Letter case does not matter, but blanks do: " 1" and "true " leave the flag off, whereas the
    // pool setting above takes blanks.
    const Case cases[] = {{"1", true},   {"true", true},   {"TRUE", true}, {"True", true},
                          {" 1", false}, {"yes", false},   {"0", false},   {"", false},
                          {std::nullopt, false}, {"true ", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(env_flag_value_is_set(c.value), c.set) << c.value.value_or("<unset>");
    }

    ::setenv("TELVORO_AGENT_CGNAT_STRICT", "TRUE", 1);
    ::setenv("TELVORO_AGENTIC_VARNET_ONLY", "TRUE", 1);  // this one takes exactly "1" or "true"
    ::setenv("TEL_VIP_POOL", "100.90.0.0/16", 1);
    const AcceptSettings settings = accept_settings_from_env();
    EXPECT_TRUE(settings.cgnat_strict);
    EXPECT_FALSE(settings.varnet_only);
    ASSERT_TRUE(settings.extra_pool);
    ::setenv("TELVORO_AGENTIC_VARNET_ONLY", "true", 1);
    // The environment is read again on each call, so the changed variable shows without any reset.
    EXPECT_TRUE(accept_settings_from_env().varnet_only);
    // The environment belongs to the whole process; left set, these variables would reach tests
    // that run later in it.
    for (const char* name : {"TELVORO_AGENT_CGNAT_STRICT", "TELVORO_AGENTIC_VARNET_ONLY", "TEL_VIP_POOL"}) {
        ::unsetenv(name);
    }
}

TEST(SourceAdmission, CarrierNatTestLooksInsideMappedAddresses) {
    EXPECT_TRUE(is_cgnat_address(ip("100.64.0.0")));
    EXPECT_TRUE(is_cgnat_address(ip("100.127.255.255")));
    EXPECT_FALSE(is_cgnat_address(ip("100.128.0.0")));
    EXPECT_TRUE(is_cgnat_address(ip("::ffff:100.80.1.1")));
    EXPECT_FALSE(is_cgnat_address(ip("fd00::1")));
}

}  // namespace
}  // namespace telvoro

namespace telvoro {
namespace {

// The uid travels beside the address and does not show in to_string, so two accounts print alike
// while PeerLimits still tells them apart.
IpAddress loopback_of(std::uint32_t uid) {
    IpAddress address = IpAddress::v4(127, 0, 0, 1);
    address.local_uid = uid;
    return address;
}

TEST(SourceAdmission, AConnectionFromThisHostIsTheSourceOfTheAccountOwningItsOtherEnd) {
    CgnatNotices notices;
    int asked = 0;
    std::optional<std::uint32_t> owner = 65534;
    // Captures by reference: it counts its calls, and resetting owner later changes what it
    // answers.
    const LocalOwnerLookup lookup = [&] {
        ++asked;
        return owner;
    };
    const IpAddress host = IpAddress::v4(192, 168, 1, 2);
    // Three ways to connect from this host: another 127.x address, IPv6 loopback, and the host's
    // own LAN address at both ends. The lookup runs once for each.
    EXPECT_EQ(decide_source(ip("127.3.4.5"), ip("127.0.0.1"), {}, notices, MonoTime{}, 3600s, lookup).canonical,
              loopback_of(65534));
    EXPECT_EQ(decide_source(ip("::1"), ip("::1"), {}, notices, MonoTime{}, 3600s, lookup).canonical,
              loopback_of(65534));
    EXPECT_EQ(decide_source(host, host, {}, notices, MonoTime{}, 3600s, lookup).canonical, loopback_of(65534));
    EXPECT_EQ(asked, 3);

    // Another host's connection is its address alone, and nobody is asked.
    EXPECT_EQ(decide_source(ip("192.168.1.20"), host, {}, notices, MonoTime{}, 3600s, lookup).canonical,
              ip("192.168.1.20"));
    EXPECT_EQ(asked, 3);

    // Unanswered, it is the plain loopback source.
    owner.reset();
    const auto plain = decide_source(ip("127.0.0.1"), ip("127.0.0.1"), {}, notices, MonoTime{}, 3600s, lookup);
    EXPECT_TRUE(plain.keep);
    EXPECT_EQ(plain.canonical, IpAddress::v4(127, 0, 0, 1));
}

TEST(SourceAdmission, OneLocalAccountsFloodDrainsOnlyItsOwnBucketAndGivesWayFirst) {
    const IpAddress flood = loopback_of(65534);
    const IpAddress owner = loopback_of(1000);
    const IpAddress unknown = IpAddress::v4(127, 0, 0, 1);
    EXPECT_EQ(flood.to_string(), "127.0.0.1");

    PeerLimits limits;
    const MonoTime now{};
    int admitted = 0;
    // An empty result means admitted. The time stands still, so the bucket gains nothing back, and
    // the slot is released at once, so the number of open connections cannot end the loop. What
    // ends it is the rate, at the 201st try.
    while (!admit_connection(limits, flood, now)) {
        release_connection_slot(limits, flood);
        ++admitted;
    }
    EXPECT_EQ(admitted, 200);  // loopback's larger bucket, the account's own
    EXPECT_EQ(admit_connection(limits, flood, now), ConnectionRefusal::Rate);
    // Neither the other account nor the source without a known account has paid for the flood:
    // each gets in and holds the one slot it just took.
    for (const IpAddress& other : {owner, unknown}) {
        EXPECT_EQ(admit_connection(limits, other, now), std::nullopt) << other.local_uid.value_or(0);
        EXPECT_EQ(limits.entry(other)->open, 1u);
    }
    EXPECT_EQ(limits.entry(flood)->open, 0u);

    // A port full of one account's head-less connections: another account's
    // newcomer takes the place of the flood's oldest, not of its own kind's.
    PeerLimits full;
    std::vector<std::shared_ptr<ConnectionPlace>> places;
    std::vector<std::size_t> gave_way;
    // Takes a place, registers what happens when it must give way, then runs the callback of the
    // connection it pushed out, if there was one. The index is read before push_back, so it is the
    // position of the new place.
    const auto admit = [&](const IpAddress& source) {
        auto place = admit_connection_place(full, source, now);
        if (!place) return false;
        const std::size_t index = places.size();
        set_give_way(full, *place->place, [&gave_way, index] { gave_way.push_back(index); });
        places.push_back(place->place);
        if (place->displaced) place->displaced();
        return true;
    };
    // Index 0 is the owner and 1 to 79 are the flood, 80 connections in all. The 81st pushes out
    // index 1, the flood's oldest, which leaves the flood 79 - 1 = 78 and the owner 1 + 1 = 2.
    ASSERT_TRUE(admit(owner));
    for (std::size_t i = 0; i < 79; ++i) ASSERT_TRUE(admit(flood)) << i;
    ASSERT_TRUE(admit(owner));
    EXPECT_EQ(gave_way, std::vector<std::size_t>{1});
    EXPECT_EQ(full.entry(owner)->open, 2u);
    EXPECT_EQ(full.entry(flood)->open, 78u);
}

}  // namespace
}  // namespace telvoro
