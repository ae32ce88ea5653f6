// The "stats_put" push of the Lumo-in statistics: against the stand-in service
// through the real curl, and the requeue and warning rules with a set clock.

#include "vip/lumo_stats_report.h"

#include <openssl/evp.h>

#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/fake_service_process.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"

namespace telvoro::testing {
namespace lumo_stats_report_test {

constexpr const char* kDeviceId = "0f0e0d0c-0b0a-4908-8706-050403020100";
constexpr const char* kUserId = "a1b2c3d4-e5f6-4789-8abc-def012345678";
constexpr const char* kApiKey = "test-api-key";
// The start of an hour, 2023-11-14T22:00:00Z: the value is exactly 472,222 times 3600.
constexpr std::int64_t kH0 = 1'699'999'200;

// Builds the summary from fresh statistics with one client assigned five seconds into the hour, so
// the summaries of two hours share nothing.
Json summary_of(std::int64_t hour) {
    LumoStats stats;
    apply_lumostats_line(stats, R"(TEL_VIP_STATUS {"event":"assigned","client":1,"clientId":"a"})", hour + 5);
    return summarise_lumostats_hour(stats, hour);
}

// Reading the hours also empties the queue, so a check made through this helper leaves nothing
// behind for the next step.
std::vector<std::string> hours_queued(SharedLumoStats& shared) {
    std::vector<std::string> out;
    for (const Json& s : take_queued_summaries(shared.stats)) out.push_back(s["hour"]);
    return out;
}

TEST(LumoStatsReport, FailedPushesGoBackAndWarnAtMostHourly) {
    LogCapture log;
    FakeClock clock(kH0 + 100);
    SharedLumoStats shared;
    // Kept by the caller and passed to each run, so the hourly limit on warnings holds from one
    // run to the next.
    std::atomic<std::int64_t> warned_at{0};
    std::vector<Json> posted;
    // Enough for two runs of two summaries, so the third run is the first to get through.
    int failures_left = 4;
    LumoStatsReportDeps deps;
    deps.clock = &clock;
    // The identity comes from here and not from files, which is why the runs below can pass an
    // empty layout.
    deps.load_context = [](const InstallLayout&) -> Result<DeviceContext> {
        DeviceContext device;
        device.device_id = "dev";
        device.user_id = "usr";
        return device;
    };
    deps.post = [&](const DeviceContext&, const Json& body) -> Result<Json> {
        posted.push_back(body);
        if (failures_left-- > 0) return fail("curl: HTTP 503");
        return Json::object();
    };
    const std::vector<Json> two = {summary_of(kH0), summary_of(kH0 + 3600)};

    run_lumostats_reporter({}, two, shared, warned_at, deps);
    EXPECT_EQ(hours_queued(shared), (std::vector<std::string>{"2023-11-14T22:00:00Z", "2023-11-14T23:00:00Z"}));
    // Both summaries failed in this run, yet there is one warning.
    EXPECT_EQ(log.count("Lumo-in statistics not reported (curl: HTTP 503); trying again every minute"), 1u);

    // 3599 seconds after the first warning is still inside the hour, so the new failures stay
    // silent while the summaries go back to the queue.
    clock.advance(std::chrono::seconds(3599));
    run_lumostats_reporter({}, two, shared, warned_at, deps);
    EXPECT_EQ(hours_queued(shared).size(), 2u);
    EXPECT_EQ(log.count("not reported"), 1u);

    // Delivered now; no further warning within the hour.
    clock.advance(std::chrono::seconds(1));
    run_lumostats_reporter({}, two, shared, warned_at, deps);
    EXPECT_TRUE(hours_queued(shared).empty());
    EXPECT_EQ(log.count("not reported"), 1u);
    // Three runs of two posts. A failed first summary therefore does not keep the second from
    // being tried.
    ASSERT_EQ(posted.size(), 6u);
    EXPECT_EQ(posted[5]["action"], "stats_put");
    EXPECT_EQ(posted[5]["deviceid"], "dev");
    EXPECT_EQ(posted[5]["useruuid"], "usr");

    // Without the device's identity nothing is sent and everything waits.
    deps.load_context = [](const InstallLayout&) -> Result<DeviceContext> { return fail("identity: deviceuuid.txt missing"); };
    clock.advance(std::chrono::seconds(3600));
    // Another hour has passed, so this failure may be warned about again. The post count stays at
    // 6 because the identity is loaded before anything is sent.
    run_lumostats_reporter({}, two, shared, warned_at, deps);
    EXPECT_EQ(posted.size(), 6u);
    EXPECT_EQ(hours_queued(shared).size(), 2u);
    EXPECT_TRUE(log.has("Lumo-in statistics not reported (identity: deviceuuid.txt missing)"));
}

TEST(LumoStatsReport, ThePushReachesTheServiceSigned) {
    TempDir temp("lumo-stats-push");
    const auto dir = temp.path();
    std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    ASSERT_TRUE(key);
    const auto identity = dir / "identity";
    std::filesystem::create_directories(identity / "cloudcerts");
    // An ASSERT that fails inside a helper just returns from the helper; this wrapper makes the
    // test stop as well.
    ASSERT_NO_FATAL_FAILURE(write_key_pem(key.get(), identity / "cloudcerts" / "UserCert.key", false));
    // The files end in a newline, but the ids expected in the request have none, so the reader has
    // to trim them.
    put(identity / "deviceuuid.txt", std::string(kDeviceId) + "\n");
    put(identity / "useruuid.txt", std::string(kUserId) + "\n");
    FakeServiceProcess fake;
    // The service gets the same key pair that was written as the device's key, along with the ids
    // and the API key it should expect.
    ASSERT_NO_FATAL_FAILURE(fake.start(dir, key.get(), {.device_id = kDeviceId, .user_id = kUserId, .api_key = kApiKey}));
    ASSERT_GT(fake.port(), 0) << "the stand-in service did not start";
    // Written after the service has started, because its port is not known before.
    put(dir / "telvoro.properties",
        fmt::format("ostrelinApiUrl=https://127.0.0.1:{}/api\nostrelinPublicAuthKey={}\n", fake.port(), kApiKey));
    InstallLayout layout;
    layout.identity_dir = identity;
    layout.properties_file = dir / "telvoro.properties";

    LogCapture log;
    SharedLumoStats shared;
    std::atomic<std::int64_t> warned_at{0};
    const Json summary = summary_of(kH0);
    // No dependencies are passed, so the defaults run: the real clock, the identity files and the
    // real push.
    run_lumostats_reporter(layout, {summary}, shared, warned_at);
    EXPECT_TRUE(shared.stats.queue.empty());
    EXPECT_FALSE(log.has("not reported"));

    std::istringstream requests(slurp(dir / "requests.jsonl"));
    std::string line;
    ASSERT_TRUE(std::getline(requests, line));
    const Json request = *parse_json(line);
    EXPECT_EQ(request["path"], "/api/device_self");
    EXPECT_EQ(request["problems"], Json::array());
    // The three request fields are added beside the summary's own, at the top level and not around
    // it.
    Json expected = summary;
    expected["action"] = "stats_put";
    expected["deviceid"] = kDeviceId;
    expected["useruuid"] = kUserId;
    // The recorded body is a string that holds JSON, so it is parsed a second time. Comparing
    // parsed values makes the order of the keys irrelevant.
    EXPECT_EQ(*parse_json(request["body"].get<std::string>()), expected);

    // A refusal from the service keeps the summary for the next minute.
    put(dir / "scenario.json", R"({"stats_put": {"status": 500, "body": "down"}})");
    run_lumostats_reporter(layout, {summary}, shared, warned_at);
    EXPECT_EQ(hours_queued(shared), std::vector<std::string>{"2023-11-14T22:00:00Z"});
    // The first push succeeded and left warned_at unset, so this first failure is logged at once.
    EXPECT_TRUE(log.has("Lumo-in statistics not reported ("));
}

}  // namespace lumo_stats_report_test
}  // namespace telvoro::testing
