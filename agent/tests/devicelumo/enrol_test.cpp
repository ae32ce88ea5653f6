/*
 * Runs enrolment against a temporary state folder, a second folder that stands in for the
 * machine's root, and a scripted API. An attempt needs a pending code in enrol.json; it loads or
 * makes device.key, posts the public key with the facts, and on success stores the identity and
 * removes the pending code. After a failure next_enrol_at holds off the next attempt. The time is
 * passed in, so waits are tested without sleeping.
 */
#include "devicelumo/enrol.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/text.h"
#include "devicelumo/lumo_fixtures.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"

namespace telvoro::devicelumo {
namespace enrol_test {

using telvoro::testing::LogCapture;
using telvoro::testing::put;
using telvoro::testing::slurp;
using telvoro::testing::TempDir;
using testing::kDeviceId;
using testing::lobby_code;
using testing::ScriptedApi;

constexpr std::uint64_t kNow = 1'700'000'000;

class LumoEnrol : public ::testing::Test {
protected:
    TempDir dir{"lumo-enrol"};
    TempDir root{"lumo-root"};
    LogCapture log;
    std::shared_ptr<ScriptedApi> api = std::make_shared<ScriptedApi>();
    LumoServiceState state;
    bool in_container = false;
    std::map<std::string, std::string> env;

    void SetUp() override {
        state.state_dir = dir.path();
        state.api = testing::scripted_client(api);
        state.collect_facts = [] { return Json{{"kind", "vm"}}; };
        put(root / "etc/machine-id", "0123456789abcdef0123456789abcdef\n");
        pend(lobby_code());
    }
    void pend(const std::string& code, const std::string& name = "", std::vector<std::string> tags = {}) {
        ASSERT_TRUE(write_enrol_file(dir.path(), PendingEnrolment{code, name, std::move(tags)}));
    }
    // The callbacks hold this and read env and in_container of the fixture, so a test switches the
    // surroundings without touching the real process or machine.
    InstallIdSources sources() {
        return InstallIdSources{
            .host = {root.path(),
                     [this](std::string_view n) -> std::optional<std::string> {
                         auto it = env.find(std::string(n));
                         return it == env.end() ? std::nullopt : std::optional(it->second);
                     }},
            .in_container = [this] { return in_container; },
        };
    }
    EnrolOutcome enrol(std::uint64_t now = kNow) { return enrol_device(state, now, sources()); }
    std::string install_id() {
        const std::string text = slurp(dir / "install_id");
        return std::string(trim(text));
    }
};

TEST_F(LumoEnrol, AcceptedEnrolmentKeepsTheIdentityAndDropsThePendingCode) {
    // The id arrives in capitals with spaces around it yet must equal kDeviceId below, so it is
    // normalized before it is stored.
    api->answer(200, R"({"device_id":"  0F0E0D0C-0B0A-4908-8706-050403020100 ","status":"lobby","company":"Acme","new":true})");
    EXPECT_EQ(enrol(), EnrolOutcome::attempted);
    ASSERT_TRUE(state.identity);
    EXPECT_EQ(state.identity->device_id, kDeviceId);
    EXPECT_EQ(read_identity_file(dir.path())->company, "Acme");
    EXPECT_FALSE(fs::exists(dir / "enrol.json"));
    EXPECT_EQ(state.next_poll_at, kNow);
    EXPECT_TRUE(log.has("devicelumo: enrolled as " + kDeviceId + " (lobby, new)"));
    EXPECT_TRUE(log.has("with Lobby Code AAAA\u2026AAAA"));

    const Json body = api->body(0);
    EXPECT_EQ(body["lobby_code"], lobby_code());
    EXPECT_EQ(body["public_key"], state.device_key->text());
    EXPECT_EQ(body["facts"], (Json{{"kind", "vm"}}));  // no name, no tags
    // The request is made before a device id exists, so this header is empty.
    EXPECT_EQ(api->header(0, "X-Telvoro-Device"), "");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "device.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(log.has("devicelumo: new Ed25519 key " + state.device_key->text()));
}

TEST_F(LumoEnrol, NameAndTagsTravelInTheFacts) {
    pend(lobby_code(), "box", {"web"});
    api->answer(200, R"({"device_id":"0f0e0d0c-0b0a-4908-8706-050403020100"})");
    enrol();
    EXPECT_EQ(api->body(0)["facts"], (Json{{"kind", "vm"}, {"name", "box"}, {"tags", {"web"}}}));
}

TEST_F(LumoEnrol, InstallIdIsKeptDerivedOrRandom) {
    put(dir / "install_id", "abc\n");  // too short: ignored and rewritten
    ASSERT_TRUE(ensure_install_id(dir.path(), sources()));
    const std::string mid = install_id();
    EXPECT_TRUE(mid.starts_with("mid-"));
    // The derived id is mid- and 32 more characters. It depends on the machine id alone, so losing
    // the file brings back the same id.
    EXPECT_EQ(mid.size(), 36u);
    fs::remove(dir / "install_id");
    EXPECT_EQ(*ensure_install_id(dir.path(), sources()), mid);  // same machine, same id

    fs::remove(dir / "install_id");
    in_container = true;
    EXPECT_TRUE(ensure_install_id(dir.path(), sources())->starts_with("rnd-"));
    in_container = false;
    // Neither text, of 15 and 17 characters, passes for a machine id, so the install id is random.
    // Removing the kept file between the two calls forces a new one, and the two must differ.
    for (const char* bad : {"0123456789abcde", "0123456789abcdefg"}) {
        fs::remove(dir / "install_id");
        put(root / "etc/machine-id", bad);
        const auto first = *ensure_install_id(dir.path(), sources());
        fs::remove(dir / "install_id");
        EXPECT_TRUE(first.starts_with("rnd-")) << bad;
        EXPECT_NE(first, *ensure_install_id(dir.path(), sources()));
    }
    fs::remove(dir / "install_id");
    // A given id is trimmed and used as it stands, without a prefix, then kept in the file.
    env["TELVORO_LUMO_INSTALL_ID"] = " given-id-1 ";
    EXPECT_EQ(*ensure_install_id(dir.path(), sources()), "given-id-1");
    EXPECT_EQ(slurp(dir / "install_id"), "given-id-1\n");
}

TEST_F(LumoEnrol, InstallIdFollowsALinkedMachineIdButNotALinkedKeptId) {
    const std::string mid = *ensure_install_id(dir.path(), sources());
    fs::remove(dir / "install_id");
    fs::rename(root / "etc/machine-id", root / "etc/dbus-machine-id");
    // The link is relative, so it resolves inside the test root.
    fs::create_symlink("dbus-machine-id", root / "etc/machine-id");
    EXPECT_EQ(*ensure_install_id(dir.path(), sources()), mid);

    // A kept id is the folder's own file: through a link it counts as missing and is made anew.
    put(root / "kept", "given-id-2\n");
    fs::remove(dir / "install_id");
    fs::create_symlink(root / "kept", dir / "install_id");
    // The link has to be replaced, not written through: the file it pointed to keeps its text.
    EXPECT_EQ(*ensure_install_id(dir.path(), sources()), mid);
    EXPECT_FALSE(fs::is_symlink(dir / "install_id"));
    EXPECT_EQ(slurp(root / "kept"), "given-id-2\n");
}

TEST_F(LumoEnrol, BrokenKeyStopsTheAttemptForAnHour) {
    put(dir / "device.key", std::string(10, 'k'));
    enrol();
    EXPECT_EQ(state.last_error, "device.key not usable: device.key is not a 32-byte Ed25519 seed");
    EXPECT_EQ(state.next_enrol_at, kNow + 3600);
    EXPECT_TRUE(api->sent.empty());
}

TEST_F(LumoEnrol, AnswerWithoutADeviceIdIsARefusal) {
    // A success status isn't enough. Without a well-formed device id the answer is treated as a
    // refusal, and the pending code stays for another attempt.
    api->answer(200, R"({"device_id":"nope"})");
    enrol();
    EXPECT_FALSE(state.identity);
    EXPECT_EQ(state.operator_message, "HTTP 200 invalid_answer: the enrol answer carries no device id");
    EXPECT_TRUE(fs::exists(dir / "enrol.json"));
}

TEST_F(LumoEnrol, KeyInUseMakesANewKeyAfterAMinute) {
    api->answer(409, R"({"error":"key_in_use"})");
    // The refused key is deleted at once, while the new one is made by the next attempt a minute
    // later; hence two key lines in the log and two different public keys.
    enrol();
    EXPECT_FALSE(fs::exists(dir / "device.key"));
    EXPECT_EQ(state.next_enrol_at, kNow + 60);
    api->answer(200, R"({"device_id":"0f0e0d0c-0b0a-4908-8706-050403020100"})");
    enrol(kNow + 60);
    EXPECT_NE(api->body(0)["public_key"], api->body(1)["public_key"]);
    EXPECT_EQ(log.count("devicelumo: new Ed25519 key"), 2u);
}

TEST_F(LumoEnrol, RefusedCodeWaitsAnHourUnlessANewCodeArrives) {
    api->answer(403, R"({"error":"invalid_code"})");
    enrol();
    EXPECT_EQ(state.operator_message,
              "the Device Lobby Code is wrong or was rotated - re-run the installer with the current code");
    EXPECT_EQ(state.next_enrol_at, kNow + 3600);
    // Five seconds later the hour still holds and no request leaves. A new code lifts the wait at
    // once, and success clears the operator message.
    enrol(kNow + 5);
    EXPECT_EQ(api->sent.size(), 1u);
    pend(lobby_code('B'));
    api->answer(200, R"({"device_id":"0f0e0d0c-0b0a-4908-8706-050403020100"})");
    enrol(kNow + 10);
    EXPECT_EQ(api->sent.size(), 2u);
    EXPECT_TRUE(state.identity);
    EXPECT_FALSE(state.operator_message);
}

TEST_F(LumoEnrol, TransientFailuresBackOff) {
    // No answer is queued, so the scripted client acts as unreachable. The next attempt comes
    // exactly when it is due, and the second failure doubles the wait to 120 seconds.
    enrol();  // not reached
    EXPECT_EQ(state.next_enrol_at, kNow + 60);
    EXPECT_EQ(state.last_error, "the server could not be reached (connect: connection refused)");
    enrol(kNow + 60);
    EXPECT_EQ(state.next_enrol_at, kNow + 60 + 120);
}

TEST_F(LumoEnrol, NoPendingCodeAsksForTheOperator) {
    fs::remove(dir / "enrol.json");
    EXPECT_EQ(enrol(), EnrolOutcome::no_code);
    EXPECT_EQ(state.operator_message,
              "not enrolled: no Device Lobby Code (re-run the installer with --lumo --lobby-code <code>)");
}

TEST(LumoMask, ShortCodesAreHiddenWhole) {
    // Showing four characters at both ends of a five-character code would reveal the whole of it,
    // so it is replaced entirely. With twelve characters, efgh in the middle is hidden.
    EXPECT_EQ(mask_lobby_code("short"), "\u2026");
    EXPECT_EQ(mask_lobby_code("abcdefghijkl"), "abcd\u2026ijkl");
}

}  // namespace enrol_test
}  // namespace telvoro::devicelumo
