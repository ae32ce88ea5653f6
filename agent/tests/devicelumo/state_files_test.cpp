/*
 * Checks what the readers of the state folder accept, repair or refuse, and what the writers leave
 * on disk. The first two tests feed plain strings to the parsers. The others put raw content into
 * a temporary folder, call a reader or writer, and then look at both the result and the file: its
 * mode, its text and whether it is still a link. Bad content makes a reader return nothing or an
 * error, and overlong or odd details may be trimmed instead.
 */
#include "devicelumo/state_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "devicelumo/lumo_fixtures.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"

namespace telvoro::devicelumo {
namespace {

using telvoro::testing::LogCapture;
using telvoro::testing::put;
using telvoro::testing::TempDir;

// Follows links, so it reports the mode of the file a link leads to. The mask removes the file
// type and leaves the permission bits. If stat fails, the check is recorded and the zeroed struct
// gives 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}

TEST(LumoTags, InvalidDuplicateAndSurplusPiecesAreDropped) {
    // Commas, semicolons and spaces all separate. The second "web" is a duplicate and "-x" is not
    // a valid tag; the rest keep their order.
    EXPECT_EQ(parse_lumo_tags("web, db;web -x, a:b"), (std::vector<std::string>{"web", "db", "a:b"}));
    std::string many;
    // Makes t0 to t24 with a comma at the end, so t19 is the last of the twenty kept.
    for (int i = 0; i < 25; ++i) many += "t" + std::to_string(i) + ",";
    const auto first20 = parse_lumo_tags(many);
    ASSERT_EQ(first20.size(), 20u);
    EXPECT_EQ(first20.back(), "t19");
    // A tag of 41 characters is dropped whole, not cut to the 40 that are allowed.
    EXPECT_TRUE(parse_lumo_tags(std::string(41, 'a')).empty());
    EXPECT_EQ(parse_lumo_tags(std::string(40, 'a')).size(), 1u);
}

TEST(LumoInputChecks, LobbyCodesAndInstallIds) {
    EXPECT_TRUE(is_lobby_code(std::string(64, 'a')));
    EXPECT_FALSE(is_lobby_code(std::string(63, 'a')));
    EXPECT_FALSE(is_lobby_code(std::string(65, 'a')));
    // 64 characters long again, so the plus sign alone is the reason for the refusal.
    EXPECT_FALSE(is_lobby_code(std::string(63, 'a') + "+"));
    EXPECT_FALSE(is_valid_install_id("abcdefg"));
    // Longer than the seven characters refused above, so here it is the space that counts, and the
    // slash in the next one.
    EXPECT_FALSE(is_valid_install_id("abc defgh"));
    EXPECT_FALSE(is_valid_install_id("abc/defgh"));
    EXPECT_TRUE(is_valid_install_id("mid-" + std::string(32, 'f')));
}

TEST(LumoStateFiles, EnrolFileIsCheckedOnReading) {
    TempDir dir("lumo-state");
    // Spaces around the code are trimmed, a name of 200 characters is cut to 120, the number among
    // the tags is skipped, and "db web" is split, with its "web" a duplicate.
    put(dir / "enrol.json", R"({"lobby_code":" )" + std::string(64, 'A') + R"( ","name":")" + std::string(200, 'n') +
                                R"(","tags":["web",5,"db web"]})");
    auto pending = read_enrol_file(dir.path());
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->name, std::string(120, 'n'));
    EXPECT_EQ(pending->tags, (std::vector<std::string>{"web", "db"}));
    // A bad code is not repaired: one character short and the whole file counts for nothing.
    put(dir / "enrol.json", R"({"lobby_code":")" + std::string(63, 'A') + R"("})");
    EXPECT_FALSE(read_enrol_file(dir.path()));
}

// Lower case gives a device id one spelling, whatever the file holds, so ids can be compared as
// text.
TEST(LumoStateFiles, IdentityIsReadInLowerCaseAndRefusedWithoutAUuid) {
    TempDir dir("lumo-state");
    put(dir / "identity.json", R"({"device_id":"0F0E0D0C-0B0A-4908-8706-050403020100","enrolled_at":7})");
    auto identity = read_identity_file(dir.path());
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->device_id, "0f0e0d0c-0b0a-4908-8706-050403020100");
    EXPECT_EQ(identity->enrolled_at, 7u);
    put(dir / "identity.json", R"({"device_id":"not-a-uuid"})");
    EXPECT_FALSE(read_identity_file(dir.path()));
}

TEST(LumoStateFiles, DeviceKeyMustBe32BytesAndIsMadeOwnerOnly) {
    TempDir dir("lumo-state");
    LogCapture log;
    // One byte either side of 32: a long file must be refused, not read as far as it fits.
    for (std::size_t size : {31u, 33u}) {
        put(dir / "device.key", std::string(size, 'k'));
        auto key = read_device_key_file(dir.path());
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().message, "device.key is not a 32-byte Ed25519 seed");
    }
    put(dir / "device.key", std::string(32, 'k'));
    ::chmod((dir / "device.key").c_str(), 0644);
    // A loose mode does not make the key unusable: it is read, the mode is tightened and the
    // change is logged.
    EXPECT_TRUE(read_device_key(dir.path()));
    EXPECT_EQ(mode_of(dir / "device.key"), 0600u);
    EXPECT_TRUE(log.has((dir / "device.key").string() + " was readable by others - now 0600"));
}

TEST(LumoStateFiles, FolderAndFilesAreOwnerOnly) {
    TempDir dir("lumo-state");
    const fs::path state = dir / "state";
    fs::create_directories(state);
    ::chmod(state.c_str(), 0755);
    // The folder exists already with mode 0755, so this has to tighten it, not merely create it.
    ASSERT_TRUE(create_state_dir(state));
    EXPECT_EQ(mode_of(state), 0700u);
    ASSERT_TRUE(write_json_state_file(state / "config.json", OrderedJson{{"a", 1}}));
    EXPECT_EQ(mode_of(state / "config.json"), 0600u);
    // The exact text counts: an indent of two spaces and a newline at the end.
    EXPECT_EQ(telvoro::testing::slurp(state / "config.json"), "{\n  \"a\": 1\n}\n");
    remove_state_files(state);  // no key, identity or enrolment: nothing happens
    // Files that are not there do not stop the removal of the one that is.
    EXPECT_FALSE(fs::exists(state / "config.json"));
}

TEST(LumoStateFiles, ReaderRefusesWhatIsNoRegularFile) {
    TempDir dir("lumo-state");
    // Opening a pipe for reading normally blocks until a writer comes, so a reader that opens it
    // plainly would hang the service here.
    ASSERT_EQ(::mkfifo((dir / "status.json").c_str(), 0600), 0);
    EXPECT_FALSE(read_json_file(dir / "status.json"));  // returns at once, no hang
    // A folder under the name of a state file has to be refused too.
    fs::create_directories(dir / "identity.json");
    EXPECT_FALSE(read_identity_file(dir.path()));
}

TEST(LumoStateFiles, LinksInTheFolderAreNotFollowed) {
    TempDir dir("lumo-state");
    const fs::path state = dir / "state";
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(state);
    fs::create_directories(elsewhere);
    // Valid content outside the folder, reachable only through a planted link.
    put(elsewhere / "seed", std::string(32, 's'));
    put(elsewhere / "identity", R"({"device_id":"0f0e0d0c-0b0a-4908-8706-050403020100"})");
    put(elsewhere / "enrol", R"({"lobby_code":")" + std::string(64, 'A') + R"("})");
    put(elsewhere / "status", R"({"state":"connected"})");
    ::chmod((elsewhere / "seed").c_str(), 0644);
    // Name in the state folder, then the outside file it links to.
    const std::vector<std::pair<std::string, std::string>> links{
        {"device.key", "seed"}, {"identity.json", "identity"}, {"enrol.json", "enrol"}, {"status.json", "status"}};
    for (const auto& [name, target] : links) {
        fs::create_symlink(elsewhere / target, state / name);
    }
    LogCapture log;
    const auto key = read_device_key_file(state);
    ASSERT_FALSE(key);
    // ELOOP is what open reports for a link when told not to follow it, so the refusal comes from
    // the link and not from the content.
    EXPECT_EQ(key.error().sys_errno, ELOOP);
    EXPECT_FALSE(read_identity_file(state));
    EXPECT_FALSE(read_enrol_file(state));
    EXPECT_FALSE(read_json_file(state / "status.json"));
    // The seed was set to 0644 above as bait: had the reader followed the link, its repair would
    // have made this 0600.
    EXPECT_EQ(mode_of(elsewhere / "seed"), 0644u) << "the mode repair went through the link";
    EXPECT_FALSE(log.has("was readable by others"));

    // Writing replaces the link itself; the file it pointed at stays as it was.
    ASSERT_TRUE(write_status_json(state, OrderedJson{{"state", "stopped"}}));
    // is_symlink looks at the entry itself, so a regular file must now stand where the link was.
    EXPECT_FALSE(fs::is_symlink(state / "status.json"));
    EXPECT_EQ(telvoro::testing::slurp(elsewhere / "status"), R"({"state":"connected"})");
}

}  // namespace
}  // namespace telvoro::devicelumo
