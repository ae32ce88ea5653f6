// The monitor push through the real curl, against the stand-in service over
// HTTPS on loopback with a throw-away CA.

#include "host/monitor/push.h"

#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.h"
#include "fakes/fake_service_process.h"
#include "fakes/temp_dir.h"

namespace telvoro {
namespace monitor_push_test {

namespace fs = std::filesystem;

constexpr const char* kDeviceId = "0f0e0d0c-0b0a-4908-8706-050403020100";
constexpr const char* kUserId = "a1b2c3d4-e5f6-4789-8abc-def012345678";
constexpr const char* kApiKey = "test-api-key";

using testing::FakeServiceProcess;
using testing::put;
using testing::slurp;
using testing::TempDir;

// std::getline drops the newline, counts a last line that has none, and gives no lines for empty
// text. Emptied request and log files therefore read back as zero entries.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// 12.3f has no exact binary form. Widened to double it is 12.300000190734863, the number the body
// check below expects.
HourEntry hour_at(std::uint64_t hour) {
    HourEntry e;
    e.hour = hour;
    e.samples = 360;
    e.cpu_avg_pct = 12.3f;
    return e;
}

class MonitorPush : public ::testing::Test {
protected:
    // Runs once for the whole suite. A failed ASSERT before the port is read returns early and
    // leaves port_ at 0, which SetUp takes as the sign to skip each test.
    static void SetUpTestSuite() {
        temp_.emplace("monitor-push-test");
        dir_ = temp_->path();
        // The install's identity: ids and the device key; the stand-in gets the public half.
        std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(2048), EVP_PKEY_free);
        ASSERT_TRUE(key);
        const fs::path identity = dir_ / "identity";
        fs::create_directories(identity / "cloudcerts");
        // A fatal failure inside the helper would return from the helper alone; the wrapper makes
        // this function stop too.
        ASSERT_NO_FATAL_FAILURE(testing::write_key_pem(key.get(), identity / "cloudcerts" / "UserCert.key", false));
        put(identity / "deviceuuid.txt", std::string(kDeviceId) + "\n");
        put(identity / "useruuid.txt", std::string(kUserId) + "\n");

        ASSERT_NO_FATAL_FAILURE(
            fake_.start(dir_, key.get(), {.device_id = kDeviceId, .user_id = kUserId, .api_key = kApiKey}));
        port_ = fake_.port();
        ASSERT_GT(port_, 0) << "the stand-in service did not start";
        // The properties file comes last because the URL needs the port, which is known only once
        // the service has started.
        put(dir_ / "telvoro.properties",
            fmt::format("ostrelinApiUrl=https://127.0.0.1:{}/api\nostrelinPublicAuthKey={}\n", port_, kApiKey));
    }

    static void TearDownTestSuite() {
        // The service was started on dir_, so it stops before the TempDir behind that path is let
        // go.
        fake_.stop();
        temp_.reset();
    }

    void SetUp() override {
        if (port_ <= 0) GTEST_SKIP() << "no stand-in service";
        // The service keeps running between tests, so its files are reset instead. Leftover
        // requests would upset the counts, the 500 scenario would spill into later tests, and an
        // old monitor_sent.json would look like a confirmation.
        put(dir_ / "requests.jsonl", "");
        put(dir_ / "scenario.json", "{}");
        fs::remove_all(dir_ / "state");
        fs::create_directories(dir_ / "state");
        put(dir_ / "agent.log", "");
        // Log output goes to agent.log, where warnings() reads it back.
        set_log_settings(LogSettings{(dir_ / "agent.log").string(), false, kLogSizeLimit, [] { return std::int64_t{0}; }});
    }
    void TearDown() override { reset_log_settings(); }

    // Paths point at the suite's directory, and running starts as true, as if a push had just been
    // claimed, so a test can see the push clear it. The flags sit behind a shared_ptr, so copies
    // of the report see the same state.
    static MonitorReport report() {
        MonitorReport r;
        r.layout.identity_dir = dir_ / "identity";
        r.layout.properties_file = dir_ / "telvoro.properties";
        r.layout.state_dir = dir_ / "state";
        r.state_dir = dir_ / "state";
        r.flags = std::make_shared<MonitorPushFlags>();
        r.flags->running = true;
        return r;
    }

    // The bodies the stand-in received, each checked for a good signature.
    static std::vector<std::string> bodies() {
        std::vector<std::string> out;
        for (const auto& line : lines_of(slurp(dir_ / "requests.jsonl"))) {
            // A line that is not JSON is passed over and shows up as a lower count. The body is
            // kept as the exact string received, which lets a test compare its bytes and not just
            // its values.
            auto parsed = parse_json(line);
            if (!parsed) continue;
            EXPECT_EQ((*parsed)["problems"], Json::array()) << line;
            out.push_back((*parsed)["body"].get<std::string>());
        }
        return out;
    }

    static std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (const auto& line : lines_of(slurp(dir_ / "agent.log"))) {
            if (line.find("WARN") != std::string::npos) out.push_back(line);
        }
        return out;
    }

    // An optional delays creating the directory until SetUpTestSuite and lets TearDownTestSuite
    // destroy it at a chosen moment.
    static inline std::optional<TempDir> temp_;
    static inline fs::path dir_;
    static inline FakeServiceProcess fake_;
    static inline int port_ = 0;
};

TEST_F(MonitorPush, UnsentHoursRunningHourAndRestartsOnTheirThread) {
    MonitorReport r = report();
    r.hours = {hour_at(3600), hour_at(7200), hour_at(10800)};
    r.current = hour_at(14400);
    r.restarts = RestartSummary{1, 3, 14000, StartReason::crash, std::nullopt};
    // The report is moved into the thread below, so the test keeps its own pointer to the flags.
    auto flags = r.flags;
    ThreadSet threads;
    ASSERT_TRUE(start_monitor_report(threads, std::move(r)));
    // The push runs on another thread; its flags, request and confirmation are checked only after
    // that thread has finished.
    ASSERT_TRUE(threads.wait_idle(std::chrono::seconds(30)));
    ASSERT_FALSE(flags->running.load());
    EXPECT_TRUE(flags->succeeded.load());

    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 1u);
    auto body = parse_json(sent[0]);
    ASSERT_TRUE(body);
    EXPECT_EQ(sent[0], to_wire_json(*body));  // compact, keys sorted at every level
    EXPECT_EQ((*body)["action"], "monitor_put");
    EXPECT_EQ((*body)["deviceid"], kDeviceId);
    EXPECT_EQ((*body)["useruuid"], kUserId);
    ASSERT_EQ((*body)["hours"].size(), 3u);
    EXPECT_EQ((*body)["hours"][0]["hour"], 3600);
    EXPECT_EQ((*body)["hours"][2]["hour"], 10800);
    EXPECT_EQ((*body)["hours"][0]["cpu_avg_pct"], 12.300000190734863);
    EXPECT_EQ((*body)["current"]["hour"], 14400);
    EXPECT_EQ((*body)["restarts"],
              Json::parse(R"({"last1h":1,"last24h":3,"lastReason":"crash","lastStartAt":14000})"));
    // The confirmation holds the newest finished hour, 10800. The running hour, 14400, was sent
    // too but is not counted as delivered.
    EXPECT_EQ(slurp(dir_ / "state" / "monitor_sent.json"), R"({"until":10800})");
    EXPECT_TRUE(warnings().empty());
}

TEST_F(MonitorPush, EverythingDeliveredAlreadyLeavesTheConfirmationAlone) {
    put(dir_ / "state" / "monitor_sent.json", R"({"until":10800})");
    MonitorReport r = report();
    r.current = hour_at(14400);
    // Called directly, the push runs on this thread, so its results can be checked at once.
    report_device_monitor(r);
    EXPECT_TRUE(r.flags->succeeded.load());
    EXPECT_FALSE(r.flags->running.load());
    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 1u);
    auto body = parse_json(sent[0]);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["hours"], Json::array());
    EXPECT_EQ((*body)["current"]["hour"], 14400);
    // A missing restart summary leaves the member out altogether, unlike a missing current hour,
    // which is sent as null.
    EXPECT_FALSE(body->contains("restarts"));
    EXPECT_EQ(slurp(dir_ / "state" / "monitor_sent.json"), R"({"until":10800})");
}

TEST_F(MonitorPush, FailuresWarnAtMostOnceAnHour) {
    put(dir_ / "scenario.json", R"({"monitor_put":{"status":500,"body":""}})");
    FakeClock clock(1'700'000'000);
    MonitorReport r = report();
    r.hours = {hour_at(3600)};
    // Pushes at 0, 900, 1800 and 3600 seconds all fail. The first warns, the next two fall within
    // the hour and stay quiet, and the one at exactly 3600 warns again.
    for (std::int64_t offset : {0, 900, 1800, 3600}) {
        clock.set_unix(1'700'000'000 + offset);
        // The previous push cleared running, so it is set again. The same flags object is reused
        // because it carries warned_at from one push to the next.
        r.flags->running = true;
        MonitorPushDeps deps;
        deps.clock = &clock;
        report_device_monitor(r, deps);
        EXPECT_FALSE(r.flags->running.load());
    }
    // Only the warning is held back: each of the four pushes still reaches the service.
    EXPECT_EQ(bodies().size(), 4u);
    EXPECT_FALSE(r.flags->succeeded.load());
    EXPECT_FALSE(fs::exists(dir_ / "state" / "monitor_sent.json"));
    const auto warned = warnings();
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_TRUE(warned[0].ends_with("device monitor not reported (device_self 500); trying again every 15 min"))
        << warned[0];
    EXPECT_EQ(r.flags->warned_at.load(), 1'700'003'600);
}

// The push fails before any request is made, yet it still clears running and logs a warning that
// names the missing file.
TEST_F(MonitorPush, IdentityThatCannotBeLoadedIsAFailedPush) {
    MonitorReport r = report();
    r.layout.identity_dir = dir_ / "no-identity";
    r.hours = {hour_at(3600)};
    report_device_monitor(r);
    EXPECT_TRUE(bodies().empty());
    EXPECT_FALSE(r.flags->succeeded.load());
    EXPECT_FALSE(r.flags->running.load());
    const auto warned = warnings();
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("device monitor not reported (identity: deviceuuid.txt missing)"), std::string::npos)
        << warned[0];
}

TEST(MonitorPutBody, RestartsMembers) {
    DeviceContext context;
    context.device_id = kDeviceId;
    context.user_id = kUserId;
    MonitorReport r;
    // An empty report still gives a full body, with current as null and hours as an empty array.
    // The text comparison also fixes the key order.
    EXPECT_EQ(to_wire_json(monitor_put_body(context, r)),
              std::string(R"({"action":"monitor_put","current":null,"deviceid":")") + kDeviceId +
                  R"(","hours":[],"useruuid":")" + kUserId + R"("})");
    // With the last value set, watchdogGiveUpAt appears; the earlier test passes nullopt there and
    // expects no such member.
    r.restarts = RestartSummary{0, 2, 5, StartReason::watchdog, 9};
    EXPECT_EQ(monitor_put_body(context, r)["restarts"],
              Json::parse(R"({"last1h":0,"last24h":2,"lastReason":"watchdog","lastStartAt":5,"watchdogGiveUpAt":9})"));
}

TEST(MonitorSent, UntilOrZero) {
    const TempDir temp("monitor-sent");
    const fs::path& dir = temp.path();
    struct Case {
        const char* text;
        std::uint64_t until;
    };
    // Only a non-negative whole number inside an object counts. A string, a negative or fractional
    // number, an array or broken text reads as 0, while extra members do no harm.
    const Case cases[] = {
        {R"({"until":7200})", 7200},
        {R"({"until":7200,"other":"x"})", 7200},
        {R"({"until":"7200"})", 0},
        {R"({"until":-1})", 0},
        {R"({"until":1.5})", 0},
        {R"([7200])", 0},
        {"not json", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        put(dir / "monitor_sent.json", c.text);
        EXPECT_EQ(read_monitor_sent_until(dir), c.until);
    }
    // A missing file gives the same 0 as an unreadable value.
    fs::remove(dir / "monitor_sent.json");
    EXPECT_EQ(read_monitor_sent_until(dir), 0u);
}

}  // namespace monitor_push_test
}  // namespace telvoro
