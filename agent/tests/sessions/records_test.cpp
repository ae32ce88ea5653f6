/*
 * Checks what held sessions leave on disk and how it is read back. One test parses a hold spec.
 * The others write record files, sockets' folders and logs under temporary folders, then compare
 * exact text, paths and permission bits. The record tests start from one shared sample and pass it
 * through the writer and the reader, so a change to the file format has to hold on both sides. The
 * folder tests also change an environment variable of the whole process.
 */
#include "sessions/records.h"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/temp_dir.h"
#include "sessions/hold_spec.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;
using testing::TempDir;

TEST(HoldSpec, EnvIsAListOfPairsInOrder) {
    // The name "B" comes twice and both pairs must survive in place, which a map from name to
    // value could not do.
    const auto hold = parse_hold_spec(R"({"env": [["B", "2"], ["A", "1"], ["B", "3"]], "cols": 0})");
    ASSERT_TRUE(hold) << hold.error().message;
    EXPECT_EQ(*hold->env, (std::vector<EnvPair>{{"B", "2"}, {"A", "1"}, {"B", "3"}}));
    // In turn: an object instead of a list, a pair with no value, a value that is a number, a bare
    // string, and a triple. Each must be refused with an error that names the member.
    for (const char* bad : {R"({"env": {"A": "1"}})", R"({"env": [["A"]]})", R"({"env": [["A", 1]]})",
                            R"({"env": ["A=1"]})", R"({"env": [["A", "1", "2"]]})"}) {
        const auto refused = parse_hold_spec(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_NE(refused.error().message.find("member \"env\""), std::string::npos) << refused.error().message;
    }
}

// Leaves the label, the starter, the exit code, the title, the socket and the Claude session id
// unset, so the tests below can show how unset fields are written.
Meta sample_meta() {
    Meta meta;
    meta.schema = 1;
    meta.hid = "h1";
    meta.session_id = "s1";
    meta.cli = "claude";
    meta.cwd = "/w";
    meta.origin = "console";
    meta.holder_pid = 10;
    meta.child_pid = 11;
    meta.started_at = 100;
    meta.last_activity = 100;
    meta.state = "running";
    meta.cols = 80;
    meta.rows = 24;
    meta.version = "1.2.54";
    return meta;
}

TEST(MetaFile, FieldOrderAndLeftOutMembers) {
    Meta meta = sample_meta();
    // The whole text is compared, so member order, the two-space indent and the missing final
    // newline are all fixed. An unset exit code is written as null, while the title, socket and
    // Claude session id are left out altogether.
    EXPECT_EQ(meta_file_text(meta),
              "{\n  \"schema\": 1,\n  \"hid\": \"h1\",\n  \"sessionId\": \"s1\",\n  \"cli\": \"claude\",\n"
              "  \"label\": \"\",\n  \"cwd\": \"/w\",\n  \"origin\": \"console\",\n  \"startedBy\": \"\",\n"
              "  \"bypass\": false,\n  \"holderPid\": 10,\n  \"childPid\": 11,\n  \"startedAt\": 100,\n"
              "  \"lastActivity\": 100,\n  \"state\": \"running\",\n  \"exitCode\": null,\n  \"clients\": 0,\n"
              "  \"cols\": 80,\n  \"rows\": 24,\n  \"version\": \"1.2.54\"\n}");
    meta.claude_session_id = "c";
    meta.title = "T";
    meta.sock = "/tmp/x.sock";
    meta.exit_code = -1;
    const auto back = parse_meta(meta_file_text(meta));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->claude_session_id, "c");
    EXPECT_EQ(back->title, "T");
    EXPECT_EQ(back->sock, "/tmp/x.sock");
    EXPECT_EQ(back->exit_code, -1);
    // Comparing the two texts covers every written field at once, including those not checked one
    // by one above.
    EXPECT_EQ(meta_file_text(*back), meta_file_text(meta));
}

TEST(MetaFile, ReaderTakesAnyObjectButNotWrongTypes) {
    const auto empty = parse_meta("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->hid, "");
    EXPECT_EQ(empty->started_at, 0U);
    EXPECT_FALSE(empty->exit_code);
    EXPECT_FALSE(is_running_state(empty->state));
    // An unknown member is passed over, so a record with additional members can still be read.
    EXPECT_TRUE(parse_meta(R"({"future": [1], "state": "running"})"));
    // One wrong member refuses the whole record. 70000 is more than 16 bits can hold, a repeated
    // "hid" is refused rather than settled by the last value, and a 1 does not pass for true.
    for (const char* bad : {"[]", "", R"({"hid": 1})", R"({"cols": 70000})", R"({"schema": -1})",
                            R"({"exitCode": "1"})", R"({"hid": "a", "hid": "b"})", R"({"bypass": 1})"}) {
        EXPECT_FALSE(parse_meta(bad)) << bad;
    }
}

TEST(MetaFile, ListingIsNewestFirstAndSkipsWhatItCannotRead) {
    TempDir dir("telvoro-meta");
    const std::string a = "aaaaaaaa-0000-4000-8000-000000000001";
    const std::string b = "bbbbbbbb-0000-4000-8000-000000000002";
    const std::string c = "cccccccc-0000-4000-8000-000000000003";
    // The starts 5, 9 and 7 give the order b, c, a, which is neither the order of the names nor
    // that of writing.
    for (auto [hid, started] : {std::pair{a, 5}, {b, 9}, {c, 7}}) {
        Meta meta = sample_meta();
        meta.hid = hid;
        meta.started_at = static_cast<std::uint64_t>(started);
        ASSERT_TRUE(write_meta(dir.path(), hid, meta));
        EXPECT_EQ(fs::status(dir / fmt::format("{}.json", hid)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    // This one has the right ending but no valid JSON; the next two would parse but have the wrong
    // ending. The fifo has the right ending too, and a plain blocking open of it for reading would
    // wait for a writer.
    put(dir / "broken.json", "{");
    put(dir / "x.json.tmp", "{}");
    put(dir / "x.log", "{}");
    ::mkfifo((dir / "fifo.json").c_str(), 0600);
    // A record is taken only under its own name and with a hid of the usual
    // shape: one naming another record's files, or a path, is passed over.
    Meta foreign = sample_meta();
    foreign.hid = a;
    // The hid is well formed but belongs to a's record, so taking this file would list a twice.
    ASSERT_TRUE(write_meta(dir.path(), "dddddddd-0000-4000-8000-000000000004", foreign));
    foreign.hid = "../../escape";
    put(dir / "escape.json", meta_file_text(foreign));
    foreign.hid = "h1";
    // Name and hid agree here, so only the shape of the hid keeps it out.
    put(dir / "h1.json", meta_file_text(foreign));
    std::vector<std::string> hids;
    for (const Meta& meta : list_held_sessions(dir.path())) hids.push_back(meta.hid);
    EXPECT_EQ(hids, (std::vector<std::string>{b, c, a}));
    EXPECT_TRUE(list_held_sessions(dir / "missing").empty());
}

TEST(SessionFolder, SocketPathFallsBackToAPrivateFolder) {
    TempDir tmp("telvoro-sock");
    const std::string hid = "0123456789abcdef0123456789abcdef0123";
    const fs::path short_dir = tmp / "s";
    EXPECT_EQ(*holder_socket_path(short_dir, hid, tmp / "fb"), short_dir / (hid + ".sock"));

    // The 90 letters, a slash, the 36 characters of the hid and ".sock" make 132 bytes even before
    // the temporary folder is counted, more than the 108 a Unix socket address holds on Linux.
    const fs::path long_dir = tmp / std::string(90, 'd');
    const fs::path fallback = tmp / "fb";
    auto path = holder_socket_path(long_dir, hid, fallback);
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, fallback / (hid + ".sock"));
    // The fallback folder did not exist before the call, which made it and gave access to its
    // owner only.
    EXPECT_EQ(fs::status(fallback).permissions() & fs::perms::all, fs::perms::owner_all);

    Meta meta = sample_meta();
    meta.hid = hid;
    // Without a recorded socket the path is derived from the folder and the hid; a recorded one is
    // used as it stands.
    EXPECT_EQ(session_socket_path(meta, short_dir), short_dir / (hid + ".sock"));
    meta.sock = path->string();
    EXPECT_EQ(session_socket_path(meta, long_dir), *path);

    // A link, a plain file or another user's folder in its place is never used.
    fs::create_directory(tmp / "elsewhere");
    // The target is a folder this user owns, so the link itself is the only ground for refusal.
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "link");
    put(tmp / "file", "x");
    fs::create_directory(tmp / "foreign");
    // Giving a folder away normally takes root, so the "foreign" case is skipped where chown
    // fails.
    const bool can_chown = ::chown((tmp / "foreign").c_str(), 65534, 65534) == 0;
    for (const char* name : {"link", "file", "foreign"}) {
        if (std::string(name) == "foreign" && !can_chown) continue;
        auto refused = holder_socket_path(long_dir, hid, tmp / name);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().message, fmt::format("{} is not this user's folder", (tmp / name).string()));
    }
    // Following the link to set permissions would have narrowed its target to the owner.
    EXPECT_NE(fs::status(tmp / "elsewhere").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(SessionFolder, FolderIdsAndEnvironment) {
    TempDir tmp("telvoro-dir");
    const fs::path dir = tmp / "home" / ".telvoro" / "sessions";
    ASSERT_TRUE(ensure_sessions_dir(dir));
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    // The parent is made on the way and must be just as private as the folder itself.
    EXPECT_EQ(fs::status(dir.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

    ::unsetenv("TELVORO_SESSIONS_DIR");
    EXPECT_EQ(sessions_dir("/h"), fs::path("/h/.telvoro/sessions"));
    ::setenv("TELVORO_SESSIONS_DIR", "/elsewhere", 1);
    // The variable replaces the whole path, and the home plays no part in it.
    EXPECT_EQ(sessions_dir("/h"), fs::path("/elsewhere"));
    ::unsetenv("TELVORO_SESSIONS_DIR");

    // The shape of a version 4 UUID: a 4 opens the third group and one of 8, 9, a or b the fourth.
    // The ids vary, so many are drawn.
    const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(std::regex_match(new_session_id(), shape));
}

TEST(HolderLog, StartsAfreshPastTheLimit) {
    TempDir tmp("telvoro-log");
    const fs::path log = tmp / "h.log";
    // Exactly at the limit of 256 KiB, which is not yet past it: the next line is still appended.
    put(log, std::string(262144, 'a'));
    append_holder_log_line(log, "kept");
    const std::string appended = slurp(log);
    // 20 characters of time, a space, "kept" and a newline make 26.
    EXPECT_EQ(appended.size(), 262144U + 26U);
    EXPECT_TRUE(std::regex_match(appended.substr(262144), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ kept\n)")));
    append_holder_log_line(log, "fresh");
    // The log was 26 bytes past the limit, so it was emptied first and holds only the new line: 20
    // + 1 + 5 + 1.
    EXPECT_EQ(slurp(log).size(), 27U);
    append_holder_log_line(tmp / "new.log", "first");
    EXPECT_EQ(fs::status(tmp / "new.log").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace telvoro
