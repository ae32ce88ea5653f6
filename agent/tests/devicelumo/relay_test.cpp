#include "devicelumo/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "devicelumo/tunnel_fixtures.h"
#include "fakes/log_capture.h"
#include "fakes/wait_until.h"

namespace telvoro::devicelumo {
namespace {

using testing::BridgeStandIn;
using testing::read_json_lines;
using testing::write_file;
using telvoro::testing::LogCapture;
using telvoro::testing::TempDir;
using telvoro::testing::wait_until;
using namespace std::chrono_literals;

TEST(RelayClose, ClassifiesByDetailThenCode) {
    struct Case {
        std::string detail;
        std::uint16_t code;
        CloseClass expected;
    };
    // A known detail outranks the code: stale_timestamp with 4423 gives Retry, while 4423 alone
    // gives Paused. devicelumo_unavailable depends on both, giving Recheck with 4403 but
    // Unavailable with 1000. An unknown detail or code ends in Retry.
    const std::vector<Case> cases{
        {"stale_timestamp", 4423, CloseClass::Retry},          {"devicelumo_grant_changed", 403, CloseClass::Retry},
        {"devicelumo_targets_changed", 1000, CloseClass::Recheck}, {"devicelumo_unregistered", 0, CloseClass::Recheck},
        {"devicelumo_paused", 1000, CloseClass::Paused},       {"devicelumo_lobby", 1000, CloseClass::Paused},
        {"", 4423, CloseClass::Paused},                        {"devicelumo_removed", 4403, CloseClass::TargetGone},
        {"devicelumo_varnet_only", 0, CloseClass::TargetGone}, {"bad_signature", 1000, CloseClass::Recheck},
        {"invalid_nonce", 1000, CloseClass::Recheck},          {"devicelumo_unavailable", 4403, CloseClass::Recheck},
        {"devicelumo_unavailable", 1000, CloseClass::Unavailable}, {"", 401, CloseClass::Recheck},
        {"", 403, CloseClass::Recheck},                        {"", 4503, CloseClass::Unavailable},
        {"something_else", 4000, CloseClass::Retry},           {"", 1011, CloseClass::Retry},
    };
    for (const auto& c : cases) {
        BridgeClose close{c.code, "a reason that is ignored", c.detail, std::nullopt};
        EXPECT_EQ(classify_close_reason(close), c.expected) << c.detail << " " << c.code;
    }
}

TEST(RelayClose, ParsesFormatsAndBuildsTheLocalClose) {
    const std::string long_text(150, 'r');
    // Blanks around the JSON are accepted, a detail that is not text counts as empty, and the
    // reason is cut to 100 characters.
    auto parsed = parse_bridge_close(4503, R"(  {"reason":")" + long_text + R"(","detail":7,"retry_after":30} )");
    EXPECT_EQ(parsed.reason, std::string(100, 'r'));
    EXPECT_EQ(parsed.detail, "");
    EXPECT_EQ(parsed.retry_after, 30u);
    // Text that is not JSON is dropped altogether and only the code is kept.
    EXPECT_EQ(parse_bridge_close(1000, "plain words"), (BridgeClose{1000, "", "", std::nullopt}));
    // A negative wait is left out; it must not wrap round into a huge unsigned one.
    EXPECT_FALSE(parse_bridge_close(1000, R"({"retry_after":-1})").retry_after);

    // The two spaces are expected: the empty reason keeps its place, while the part with the slash
    // appears only when there is a detail.
    EXPECT_EQ(format_bridge_close({403, "", "bad_signature", std::nullopt}),
              "the bridge closed the connection (403  / bad_signature)");
    EXPECT_EQ(format_bridge_close({4503, "", "", std::nullopt}), "the bridge closed the connection (4503 )");

    // 403 is an HTTP status and not a valid WebSocket close code, so it is sent as 1008 and the
    // detail travels in the JSON reason. 4503 lies in the range for private use and passes
    // unchanged.
    auto http = build_local_close({403, "", "bad_signature", std::nullopt});
    EXPECT_EQ(http.code, 1008);
    EXPECT_EQ(http.reason, R"({"detail":"bad_signature","reason":"","retry_after":null})");
    auto ws = build_local_close({4503, "busy", "", 60});
    EXPECT_EQ(ws.code, 4503);
    EXPECT_EQ(ws.reason, R"({"detail":"","reason":"busy","retry_after":60})");
}

TEST(RelayClose, RecordingSetsFinalOrTheRetryGate) {
    LogCapture log;
    const auto now = std::chrono::steady_clock::now();
    RelayShared shared;
    // The wait of 86400 seconds is capped at 3600, so a single answer cannot block the relay for a
    // day.
    report_relay_error(shared, {4503, "", "", 86400}, now);
    EXPECT_EQ(shared.retry_not_before, now + 3600s);
    EXPECT_FALSE(shared.final_close);
    // The gate is open again at its exact end: at 3599 s the last close is replayed, at 3600 s the
    // bridge may be tried.
    EXPECT_EQ(replay_answer(shared, now + 3599s), shared.last);
    EXPECT_FALSE(replay_answer(shared, now + 3600s));

    RelayShared no_gate;
    // A wait of zero sets no gate, so the next connection goes straight to the bridge.
    report_relay_error(no_gate, {4000, "", "", 0}, now);
    EXPECT_FALSE(no_gate.retry_not_before);
    EXPECT_FALSE(replay_answer(no_gate, now));

    // A close of the Paused class is final. It is replayed with no time limit, here at 7200 s,
    // well past the gate set earlier.
    report_relay_error(shared, {1000, "", "devicelumo_lobby", std::nullopt}, now);
    ASSERT_TRUE(shared.final_close);
    EXPECT_EQ(replay_answer(shared, now + 7200s), shared.final_close);
    EXPECT_TRUE(log.has("devicelumo relay: the bridge closed the connection (4503 )"));
}

TEST(RelayRequest, TokenCheckAndUrls) {
    EXPECT_TRUE(query_has_token("/?r=abc", "abc"));
    EXPECT_TRUE(query_has_token("/any/path?scope=host&r=abc", "abc"));
    EXPECT_FALSE(query_has_token("/?r=abd", "abc"));
    // The value has to match in full; an encoded zero byte at the end must not cut the comparison
    // short.
    EXPECT_FALSE(query_has_token("/?r=abc%00", "abc"));
    EXPECT_FALSE(query_has_token("/?r", "abc"));
    // Without a question mark this is a path and carries no token.
    EXPECT_FALSE(query_has_token("/r=abc", "abc"));

    // Blanks and all trailing slashes go, and https becomes wss as http becomes ws below; an
    // address that is already wss stays as it is.
    EXPECT_EQ(websocket_base(" https://bridge.test/base/// "), "wss://bridge.test/base");
    EXPECT_EQ(websocket_base("http://127.0.0.1:9/"), "ws://127.0.0.1:9");
    EXPECT_EQ(websocket_base("wss://as-is"), "wss://as-is");
    // The colon and the comma of the scope are percent-encoded, giving %3A and %2C.
    EXPECT_EQ(relay_worker_url(4100, "tok", "ports:22,80"), "ws://127.0.0.1:4100/?r=tok&scope=ports%3A22%2C80");
}

// A relay between the fake helper (probing) and the bridge stand-in.
class RelayRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(bridge_.port(), 0);
        // The mixed case of "Dev-ABC" is deliberate input: the device header is expected in lower
        // case.
        RelayParams params{bridge_.url(), "Dev-ABC", "Comp-1", "Target-9", "Lab Box", "install 1", "host", key_};
        auto relay = start_relay(std::move(params));
        ASSERT_TRUE(relay);
        relay_ = *relay;
    }
    // Also runs after a test that has stopped the relay itself, so stopping the same handle twice
    // has to work.
    void TearDown() override { stop_relay(relay_); }

    // Runs the fake helper against `url` with the frames to send; gives its record.
    std::vector<Json> probe(const std::string& url, const Json& send = Json::array()) {
        // Each probe gets its own record, so a second run in the same test does not read the
        // events of the first.
        const fs::path record = dir_ / fmt::format("probe-{}.jsonl", ++probes_);
        write_file(dir_ / "plan.json", Json{{"record", record.string()}, {"relay", {{"send", send}}}}.dump());
        SpawnOptions options;
        options.program = testing::kFakeHelper.string();
        options.args = {"--probe-relay", url};
        options.set_env["FAKE_TELVORO_VIP_PLAN"] = (dir_ / "plan.json").string();
        // Waits for the helper to end, so its record is complete when it is read below.
        auto run = run_piped(options, {}, 15s);
        EXPECT_TRUE(run && !run->timed_out);
        return read_json_lines(record);
    }
    std::string url() const { return relay_worker_url(relay_.port, relay_.token, "host"); }
    // Counts connections made to the bridge, not those accepted locally: a wrong token leaves it
    // at 0 and a replayed close does not raise it. The relay works on this state at the same time,
    // hence the lock.
    std::uint32_t attempts() {
        std::lock_guard lock(relay_.shared->mutex);
        return relay_.shared->attempts;
    }

    TempDir dir_{"relay-run"};
    DeviceKey key_ = DeviceKey::generate().value();
    // Uses the folder and the key, which therefore have to be declared first.
    BridgeStandIn bridge_{dir_.path(), key_};
    RelayHandle relay_;
    int probes_ = 0;
    LogCapture log_;
};

TEST_F(RelayRun, CarriesFramesWithSignedHeaders) {
    auto record = probe(url(), Json::array({{{"text", "hello"}},
                                            {{"ping", "p"}},
                                            {{"binary_hex", "00ff10"}},
                                            {{"wait_ms", 300}},
                                            {{"close", {{"code", 1000}, {"reason", "bye"}}}}}));
    ASSERT_GE(record.size(), 3u);
    EXPECT_EQ(record[0]["event"], "ws_open");
    EXPECT_EQ(record[1], (Json{{"event", "ws_message"}, {"kind", "text"}, {"data", "hello"}}));
    EXPECT_EQ(record[2], (Json{{"event", "ws_message"}, {"kind", "binary"}, {"hex", "00ff10"}}));

    // The bridge may write its entry only after the helper has ended, so the entry is awaited.
    ASSERT_TRUE(wait_until([&] { return bridge_.log().size() == 1; }));
    const Json entry = bridge_.log()[0];
    EXPECT_TRUE(entry["verified"].get<bool>());
    EXPECT_EQ(entry["headers"]["X-Telvoro-Device"], "dev-abc");
    // The comparison is exact, so it also shows that the local token `r` is not passed on to the
    // bridge.
    EXPECT_EQ(entry["query"], (Json{{"caller", "user"},
                                    {"port", "0"},
                                    {"environments", "production"},
                                    {"closecodes", "1"},
                                    {"clientLabel", "Lab Box"},
                                    {"clientId", "install 1"},
                                    {"clientPlatform", "linux"},
                                    {"scope", "host"}}));
    EXPECT_EQ(entry["messages"], (Json::array({{{"text", "hello"}}, {{"binary_hex", "00ff10"}}})));
    EXPECT_EQ(entry["close_code"], 1000);
    EXPECT_EQ(entry["close_reason"], "bye");
    EXPECT_EQ(attempts(), 1u);
}

TEST_F(RelayRun, StoppedRelayHasClosedItsPortWhenTheStopReturns) {
    stop_relay(relay_);
    // There is deliberately no waiting here: the port has to be closed by the time stop_relay
    // returns.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(relay_.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Saved at once, because the close that follows may overwrite errno.
    const int error = errno;
    ::close(fd);
    EXPECT_EQ(connected, -1);
    EXPECT_EQ(error, ECONNREFUSED);
}

TEST_F(RelayRun, WrongTokenIsForbidden) {
    for (const auto& bad : {fmt::format("ws://127.0.0.1:{}/?r=other", relay_.port),
                            fmt::format("ws://127.0.0.1:{}/?scope=host", relay_.port)}) {
        auto record = probe(bad);
        ASSERT_EQ(record.size(), 1u);
        // The refusal is a plain HTTP answer in place of the upgrade, so there is no ws_open
        // before it.
        EXPECT_EQ(record[0], (Json{{"event", "ws_refused"}, {"status", 403}, {"body", "forbidden"}}));
    }
    EXPECT_EQ(attempts(), 0u);
}

TEST_F(RelayRun, FinalRefusalIsReplayedWithoutTheBridge) {
    bridge_.scenario(Json::array({{{"refuse", {{"status", 403}, {"body", R"({"detail":"bad_signature"})"}}}}}));
    // The first round gets its answer from the bridge, the second from the recorded final close.
    // Both look alike to the helper: the local connection opens and is then closed with 1008.
    for (int i = 0; i < 2; ++i) {
        auto record = probe(url());
        ASSERT_EQ(record.size(), 2u) << i;
        EXPECT_EQ(record[1], (Json{{"event", "ws_close"},
                                   {"code", 1008},
                                   {"reason", R"({"detail":"bad_signature","reason":"","retry_after":null})"}}));
    }
    EXPECT_EQ(bridge_.log().size(), 1u);
    EXPECT_EQ(attempts(), 1u);
    EXPECT_TRUE(log_.has("devicelumo relay: the bridge closed the connection (403  / bad_signature)"));
    // Taken only after attempts(), which locks the same mutex, and held to the end of the test
    // body.
    std::lock_guard lock(relay_.shared->mutex);
    ASSERT_TRUE(relay_.shared->final_close);
    EXPECT_EQ(classify_close_reason(*relay_.shared->final_close), CloseClass::Recheck);
}

TEST_F(RelayRun, UnavailableCloseIsForwardedAndOnlyLast) {
    bridge_.scenario(Json::array({{{"close", {{"code", 4503}, {"reason", "later"}}}}}));
    auto record = probe(url());
    ASSERT_EQ(record.size(), 2u);
    // The helper gets the code and the plain reason unchanged, although the log line below shows
    // no reason because "later" is not JSON.
    EXPECT_EQ(record[1], (Json{{"event", "ws_close"}, {"code", 4503}, {"reason", "later"}}));
    EXPECT_TRUE(log_.has("devicelumo relay: the bridge closed the connection (4503 )"));
    std::lock_guard lock(relay_.shared->mutex);
    // Unavailable is not a final class, so the close is kept only as the last one and a later
    // connection may reach the bridge again.
    EXPECT_FALSE(relay_.shared->final_close);
    ASSERT_TRUE(relay_.shared->last);
    EXPECT_EQ(relay_.shared->last->code, 4503);
}

}  // namespace
}  // namespace telvoro::devicelumo
