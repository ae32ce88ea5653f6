#include "host/admission/source_admission.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "fakes/log_capture.h"


namespace telvoro {
namespace {

using namespace std::chrono_literals;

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
        if (c.keep) {
            EXPECT_EQ(decision.canonical.to_string(), c.canonical);
        }
    }
}

TEST(SourceAdmission, VarnetOnlyKeepsLoopbackAlone) {
    CgnatNotices notices;
    const AcceptSettings varnet_only{.varnet_only = true};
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

    EXPECT_TRUE(decide_source(ip("100.80.3.4"), local, {}, notices, start).keep);
    EXPECT_TRUE(decide_source(ip("100.79.0.9"), local, {}, notices, start).keep);
    EXPECT_EQ(log.count("carrier-NAT"), 0u);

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
    EXPECT_TRUE(accept_settings_from_env().varnet_only);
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
