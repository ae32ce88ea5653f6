/*
 * Runs whole service cycles against a scripted server and a temporary state folder, then checks
 * the requests sent, the files left behind, the next poll time and the status document. SetUp
 * writes a key and a matching identity, reload() loads them as a starting service would, and
 * cycle() does one round at a given time. Server answers are queued before the cycle that uses
 * them, one for each request it will make. Tests that change the files and want them loaded call
 * reload() again. The status tests at the end skip the polling and call the document functions
 * directly.
 */
#include "devicelumo/service.h"

#include <gtest/gtest.h>

#include "devicelumo/lumo_fixtures.h"
#include "devicelumo/status_doc.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"

namespace telvoro::devicelumo {
namespace service_test {

using telvoro::testing::LogCapture;
using telvoro::testing::put;
using telvoro::testing::TempDir;
using testing::kDeviceId;
using testing::ScriptedApi;

constexpr std::uint64_t kNow = 1'700'000'000;

// The extra text is pasted in as it is before the closing brace, so it must start with a comma and
// be valid JSON members.
std::string config_answer(const std::string& status, int poll, const std::string& extra = "") {
    return R"({"status":")" + status + R"(","poll_seconds":)" + std::to_string(poll) + extra + "}";
}

class LumoService : public ::testing::Test {
protected:
    TempDir dir{"lumo-service"};
    TempDir root{"lumo-root"};
    LogCapture log;
    std::shared_ptr<ScriptedApi> api = std::make_shared<ScriptedApi>();
    // Declared before the state, because the connectors the state owns keep a pointer to this
    // list.
    std::vector<std::string> dropped;
    LumoServiceState state;

    void SetUp() override {
        auto key = DeviceKey::generate().value();
        ASSERT_TRUE(write_device_key(dir.path(), key));
        // identity.json records the text of the device key; it has to match device.key or loading
        // refuses the identity.
        ASSERT_TRUE(write_identity_file(dir.path(), LumoIdentity{kDeviceId, "Acme", "mid-x", key.text(), 1}));
        reload();
    }
    // Works like a restart: the whole state is replaced, so what a test set in memory is lost and
    // the facts collector must be put back.
    void reload() {
        state = load_cached_state(dir.path(), testing::scripted_client(api), [this](const auto&, const auto&) {
            return std::make_unique<testing::RecordingConnector>(&dropped);
        });
        // Holds two more facts, kind and hostname, than a poll is expected to send.
        state.collect_facts = [] {
            return Json{{"agent_version", "1.2.54"}, {"cpu_count", 2}, {"os", "x"}, {"ram_mb", 1}, {"kind", "vm"},
                        {"hostname", "h"}};
        };
    }
    // Gives no value while the service should go on, and the exit code when it should end.
    std::optional<int> cycle(std::uint64_t now) {
        // The root is an empty folder and the lookup finds nothing, so the install id of the real
        // machine cannot leak into a test.
        return run_service_cycle(state, now, InstallIdSources{.host = {root.path(), [](std::string_view) { return std::optional<std::string>(); }},
                                                     .in_container = {}});
    }
    // A file that can't be read gives a null Json, so the comparison fails instead of the test
    // crashing.
    Json status_file() { return read_json_file(dir / "status.json").value_or(Json()); }
};

TEST_F(LumoService, PollScheduleFollowsTheConfigStatus) {
    api->answer(200, config_answer("lobby", 600));
    EXPECT_FALSE(cycle(kNow));
    // A device in the lobby is polled again after a minute, although the answer asked for 600 s.
    EXPECT_EQ(state.next_poll_at, kNow + 60);
    EXPECT_EQ(status_file()["state"], "lobby");

    api->answer(200, config_answer("active", 120));
    cycle(kNow + 60);
    // Once active, the asked 120 s count: 60 + 120 = 180.
    EXPECT_EQ(state.next_poll_at, kNow + 180);
    EXPECT_EQ(status_file()["state"], "active_no_targets");
    EXPECT_TRUE(fs::exists(dir / "config.json"));

    api->answer(200, config_answer("active", 120));
    state.set_aside["t"] = kNow + 999;
    cycle(kNow + 180);
    EXPECT_EQ(state.next_poll_at, kNow + 240);  // something set aside: a minute
}

// All four facts go at 0, none at 60 and all again at 300. In between the field is still sent, as
// an empty object.
TEST_F(LumoService, FactsGoWithTheFirstPollAndThenOncePerPeriod) {
    api->answer(200, config_answer("lobby", 300));
    cycle(kNow);
    EXPECT_EQ(api->body(0)["facts"],
              (Json{{"agent_version", "1.2.54"}, {"cpu_count", 2}, {"os", "x"}, {"ram_mb", 1}}));
    EXPECT_EQ(api->header(0, "X-Telvoro-Device"), kDeviceId);
    api->answer(200, config_answer("lobby", 300));
    cycle(kNow + 60);
    EXPECT_EQ(api->body(1)["facts"], Json::object());
    api->answer(200, config_answer("lobby", 300));
    cycle(kNow + 300);
    EXPECT_EQ(api->body(2)["facts"].size(), 4u);
}

TEST_F(LumoService, InboundSummarySendsTheFiftyMostFrequent) {
    for (int i = 0; i < 300; ++i) {
        // The number in the address makes 300 separate entries; one of them gets a count of 9 so
        // that it must be sorted to the front.
        state.inbound_summary.entries[{"10.0.0." + std::to_string(i), "tcp", 22, "allowed"}] = i == 7 ? 9 : 1;
    }
    state.inbound_summary.since = kNow - 10;
    state.inbound_summary.until = kNow - 1;
    // An answer that is no JSON still shows that the server received the poll.
    api->answer(200, "not json");
    cycle(kNow);
    const Json inbound = api->body(0)["inbound"];
    EXPECT_EQ(inbound["entries"].size(), 50u);
    // 300 entries less the 50 sent.
    EXPECT_EQ(inbound["truncated"], 250);
    EXPECT_EQ(inbound["entries"][0]["src"], "10.0.0.7");
    EXPECT_EQ(inbound["entries"][0]["count"], 9);
    // Entries with the same count keep the order of their keys, so the choice among equals is
    // predictable.
    EXPECT_EQ(inbound["entries"][1]["src"], "10.0.0.0");
    // Sent and answered, even though the answer was not understood.
    EXPECT_FALSE(state.inbound_summary.holds_anything());
    EXPECT_EQ(state.last_error, "config not understood: the config has no known status");
    EXPECT_EQ(state.next_poll_at, kNow + 60);
}

// The limit on the body's size can cut the list below fifty. What is left out is added to
// truncated, so the sent and the cut entries still add up to 50.
TEST_F(LumoService, InboundEntriesThatWouldOverfillThePollAreLeftOut) {
    // Fifty kinds of flow with the longest texts an audit record keeps.
    for (int i = 0; i < 50; ++i) {
        // The leading number keeps the fifty keys apart; without it they would fall together into
        // one entry.
        state.inbound_summary.entries[{std::to_string(i) + std::string(62, 's'), std::string(64, 'p'), 22,
                                       "dropped"}] = 1;
    }
    api->answer(200, config_answer("lobby", 300));
    cycle(kNow);
    ASSERT_EQ(api->sent.size(), 1u);
    EXPECT_LE(api->sent[0].body->size(), kMaxRequestBody);
    const Json inbound = api->body(0)["inbound"];
    EXPECT_LT(inbound["entries"].size(), 50u);
    EXPECT_EQ(inbound["entries"].size() + inbound["truncated"].get<std::size_t>(), 50u);
    EXPECT_FALSE(state.inbound_summary.holds_anything()) << "the answered poll took the summary";
}

TEST_F(LumoService, ConfigForAnotherDeviceIsNotApplied) {
    api->answer(200, config_answer("active", 300, R"(,"device_id":"11111111-2222-4333-8444-555555555555")"));
    cycle(kNow);
    // The whole config is refused, not just the foreign id, and the error names both devices.
    EXPECT_FALSE(state.config);
    EXPECT_EQ(state.last_error, "the config is for device 11111111-2222-4333-8444-555555555555, not " + kDeviceId);
}

// The 404 costs the device its identity and its cached config but not its key. With a code still
// pending, the next cycle can enrol under that same key.
TEST_F(LumoService, UnknownDeviceWithAPendingCodeEnrolsAgainWithTheSameKey) {
    const std::string key_text = state.device_key->text();
    // Put there so that its removal can be seen.
    put(dir / "config.json", config_answer("lobby", 300));
    ASSERT_TRUE(write_enrol_file(dir.path(), PendingEnrolment{testing::lobby_code(), "", {}}));
    api->answer(404, R"({"error":"unknown_device"})");
    cycle(kNow);
    EXPECT_FALSE(state.identity);
    EXPECT_FALSE(fs::exists(dir / "identity.json"));
    EXPECT_FALSE(fs::exists(dir / "config.json"));
    // Due at once, with no wait after the refusal.
    EXPECT_EQ(state.next_enrol_at, kNow);
    // Two answers, because the second cycle first enrols and then polls with the new identity.
    api->answer(200, R"({"device_id":"0f0e0d0c-0b0a-4908-8706-050403020100"})");
    api->answer(200, config_answer("lobby", 300));
    cycle(kNow + 5);
    // Request 0 was the refused poll, so 1 is the enrolment and 2 the poll that follows it.
    EXPECT_EQ(api->body(1)["public_key"], key_text);
    EXPECT_EQ(api->sent.at(2).url, "https://api.test/devicelumo/v1/config");  // polled in the same cycle
}

// Unlike an unknown device, a refused signature leaves the identity in place. Trying again soon
// would not help, so the next poll is an hour away and the status tells the operator what to do.
TEST_F(LumoService, RefusedPollKeepsTheIdentityAndWaitsAnHour) {
    api->answer(401, R"({"error":"bad_signature"})");
    cycle(kNow);
    EXPECT_TRUE(state.identity);
    EXPECT_EQ(state.next_poll_at, kNow + 3600);
    EXPECT_EQ(status_file()["operator"],
              "the server does not accept this device's signature - re-install (sudo bash install.sh --lumo ...)");
}

TEST_F(LumoService, RemovedDeviceCleansUpAndEnds) {
    // Gives the clean-up a pending code to delete; left behind, it could enrol the removed machine
    // again.
    ASSERT_TRUE(write_enrol_file(dir.path(), PendingEnrolment{testing::lobby_code(), "", {}}));
    api->answer(200, config_answer("removed", 300));
    EXPECT_EQ(cycle(kNow), 78);
    for (const char* gone : {"device.key", "identity.json", "enrol.json", "config.json"}) {
        EXPECT_FALSE(fs::exists(dir / gone)) << gone;
    }
    // The status file has to survive the clean-up, as it tells the operator why the service ended.
    const Json status = status_file();
    EXPECT_EQ(status["state"], "needs_operator");
    EXPECT_EQ(status["operator"], "removed by an admin - this machine is no Device Lumo device any more");
}

// With neither an identity nor a code there is no way to enrol, so the first cycle ends the
// service instead of trying again.
TEST_F(LumoService, NotEnrolledWithoutACodeEnds) {
    fs::remove(dir / "identity.json");
    reload();
    EXPECT_EQ(cycle(kNow), 78);
    EXPECT_EQ(status_file()["state"], "needs_operator");
    EXPECT_TRUE(log.has("devicelumo: not enrolled and no Device Lobby Code"));
}

TEST_F(LumoService, CachedConfigIsLoadedOnlyForTheMatchingKey) {
    put(dir / "config.json", config_answer("lobby", 300, R"(,"config_version":"v9")"));
    reload();
    ASSERT_TRUE(state.config);
    EXPECT_TRUE(log.has("devicelumo: cached config v9 (lobby, 0 target(s))"));
    // A key text that differs from device.key makes the identity invalid, and the cached config
    // must then stay unloaded as well.
    ASSERT_TRUE(write_identity_file(dir.path(), LumoIdentity{kDeviceId, "", "", "other-key", 1}));
    reload();
    EXPECT_FALSE(state.identity);
    EXPECT_FALSE(state.config);
    EXPECT_TRUE(log.has("devicelumo: identity.json does not belong to device.key - enrolling again"));
}

// ---- the status document ----

TEST_F(LumoService, StatusStatesAndTargetEntries) {
    // No identity, config or poll yet: values not known at the top level are written as null, not
    // left out.
    LumoServiceState fresh;
    fresh.state_dir = dir.path();
    // Dumped and parsed again, so the checks see what a reader of the file would get.
    Json doc = Json::parse(build_status_document(fresh, kNow).dump());
    EXPECT_EQ(doc["state"], "enrolling");
    EXPECT_TRUE(doc["device_id"].is_null());
    EXPECT_TRUE(doc["next_poll"].is_null());
    EXPECT_TRUE(doc["status"].is_null());

    state.config = parse_lumo_config(Json::parse(
                       R"({"status":"active","targets":[{"device_id":"a","position":1,"reach":"network"},
                           {"device_id":"b","position":2,"reach":"device"}]})"))
                       .value();
    auto connector = std::make_unique<testing::RecordingConnector>(&dropped);
    // Filled in before the move below, after which this pointer is empty.
    connector->tunnels["a"] = TunnelInfo{.last_rx_age = 5, .local_varnet = "100.81.0.2", .target_address = "100.81.0.1",
                                         .interface = "telvip0", .direct = true};
    state.connector = std::move(connector);
    state.connected_targets = {"a"};
    // Target b failed 10 s ago and may be tried again in 20 s; the status has to show both the
    // error and that time.
    state.target_states["b"] = TargetState{TargetFailure{"start_failed", "boom", std::nullopt, CloseClass::Retry},
                                           "failed", kNow - 10};
    state.retry_states["b"] = RetryBackoff{1, kNow + 20};
    doc = Json::parse(build_status_document(state, kNow).dump());
    EXPECT_EQ(doc["state"], "connected");
    EXPECT_TRUE(doc["waiting"].is_null());
    EXPECT_EQ(doc["targets"][0]["traffic"], "ok");
    EXPECT_EQ(doc["targets"][0]["interface"], "telvip0");
    // Within a target entry a value that does not apply is left out, unlike the nulls at the top
    // level.
    EXPECT_FALSE(doc["targets"][0].contains("inbound_id"));
    EXPECT_EQ(doc["targets"][1]["state"], "failed");
    EXPECT_EQ(doc["targets"][1]["error"], (Json{{"code", "start_failed"}, {"message", "boom"}}));
    EXPECT_EQ(doc["targets"][1]["retry_at"], kNow + 20);
    EXPECT_FALSE(doc["targets"][1].contains("tx_bytes"));

    // The state owns the connector now, so the test goes through it to change the tunnel.
    auto* rec = static_cast<testing::RecordingConnector*>(state.connector.get());
    // The target still counts as connected for the runner, but 120 s of silence turn the reported
    // state back to connecting. An age of 5 s was fine above, and 60 s still is in the last test.
    rec->tunnels["a"].last_rx_age = 120;
    rec->tunnels["a"].direct = false;
    doc = Json::parse(build_status_document(state, kNow).dump());
    EXPECT_EQ(doc["state"], "connecting");
    EXPECT_EQ(doc["waiting"], "no reply for 120 s - nothing came back from the target (no direct path)");
}

TEST_F(LumoService, StatusFileIsRewrittenOnChangeOrAfterAMinute) {
    write_status_file(state, kNow);
    // Deleting the file makes a write visible: it comes back only if the writer really wrote.
    fs::remove(dir / "status.json");
    state.next_poll_at = kNow + 500;  // the poll time alone is no change
    write_status_file(state, kNow + 1);
    EXPECT_FALSE(fs::exists(dir / "status.json"));
    // Nothing has changed, but the last write was 60 s ago, so updated_at is renewed.
    write_status_file(state, kNow + 60);
    EXPECT_EQ(status_file()["updated_at"], kNow + 60);
    // A real change is written at once, one second after the last write.
    state.last_error = "x";
    write_status_file(state, kNow + 61);
    EXPECT_EQ(status_file()["last_error"], "x");
}

// With no reply so far, the text depends on whether the path is direct and whether bytes were
// sent. Once there is a recent reply the state is "connected", even without a direct path.
TEST(LumoTunnelWords, EachCaseHasItsText) {
    EXPECT_EQ(describe_tunnel(TunnelInfo{.tx_bytes = 10, .direct = true}).second,
              "no reply yet - 10 bytes sent, nothing came back");
    EXPECT_EQ(describe_tunnel(TunnelInfo{.direct = true}).second,
              "no reply yet - waiting for the first answer through the tunnel");
    EXPECT_EQ(describe_tunnel(TunnelInfo{.tx_bytes = 7}).second,
              "no reply yet - no direct path to the target yet (7 bytes sent, 0 back)");
    EXPECT_EQ(describe_tunnel(TunnelInfo{.last_rx_age = 60}).first, "connected");
}

}  // namespace service_test
}  // namespace telvoro::devicelumo
