/*
 * Checks how the agent's status goes from inputs to a record, to JSON and to status.json, and how
 * that file is read back. Some tests fill the inputs by hand and others derive them from a
 * connection state; write_agent_status then puts the text in place by way of a temporary file. The
 * version that the record shows comes from a separate file under the virtualip folder, which is
 * untrusted content when a user owns the home. Failures do not reach the caller as errors but as
 * log lines, so the fixture sends the log to a file the tests can read.
 */
#include "core/status_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "core/connection_state.h"
#include "core/log.h"
#include "fakes/temp_dir.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;
using testing::TempDir;

// Keeps the state folder and the log side by side in one temporary folder, so that a test can
// remove or block the state folder and still read what was logged.
class StatusFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The path is only named here. The first write has to make the folder itself.
        state_dir_ = dir_ / "state";
        // The log's clock is fixed at 0, so no line depends on when the test runs.
        set_log_settings(LogSettings{(dir_ / "agent.log").string(), false, kLogSizeLimit,
                                     [] { return std::int64_t{0}; }});
    }
    // The log settings are set by a free function and outlive the fixture. Without the reset,
    // later tests would go on logging into a temporary folder that is gone.
    void TearDown() override { reset_log_settings(); }
    std::string log_text() const { return slurp(dir_ / "agent.log"); }

    // Must stay declared before dir_, whose initializer reads temp_.path(): members are
    // initialized in the order of declaration.
    TempDir temp_{"telvoro-status"};
    fs::path dir_ = temp_.path();
    fs::path state_dir_;
};

// A refused state with a retry delay but no hint from the service. The next retry is since +
// retry_delay = 1700000000 + 1800 = 1700001800, while retry_after stays null. No session is set,
// so the supervisor's "vs-42" is what the file shows.
StatusInputs refused_replaced(const fs::path& virtualip_dir) {
    StatusInputs in;
    in.state = "refused";
    in.reason = "replaced";
    in.display = "refused(replaced)";
    in.since = 1700000000;
    in.retry_delay = 1800;
    in.counters = {{"replaced", 1}, {"connection_lost", 2}};
    in.last_transition = {"active", "refused(replaced)", "failed", 1700000000};
    in.duties = {"retry_hourly", "stop", "hello_only", "best_effort", true, false};
    in.supervisor_session = "vs-42";
    in.device_id = "dev-1";
    in.layout = LayoutKind::telbon;
    in.virtualip_dir = virtualip_dir;
    in.container = true;
    in.pid = 4242;
    return in;
}

// The state of an agent that has just started without an identity: no earlier state, no retry
// delay, no session and no device id. Each of these must come out as an explicit null. The
// virtualip folder does not exist, so the version is null too.
StatusInputs unpaired_at_start() {
    StatusInputs in;
    in.state = "unpaired";
    in.reason = "identity_missing";
    in.display = "unpaired(identity_missing)";
    in.since = 1700000000;
    in.counters = {{"identity_missing", 1}};
    in.last_transition = {std::nullopt, "unpaired(identity_missing)", "start", 1700000000};
    in.duties = {"none", "stop", "off", "off", true, false};
    in.detail = "identity: deviceuuid.txt: entity not found";
    in.layout = LayoutKind::linux_user;
    in.virtualip_dir = "/nonexistent/virtualip";
    in.pid = 7;
    return in;
}

TEST_F(StatusFileTest, WritesEveryKeyInOrder) {
    // The white space around the version is there to be trimmed: the expected file shows a bare
    // 0.9.3.
    put(dir_ / "vip" / "bin" / "tel-vipd.version", " 0.9.3\n");
    struct Case {
        const char* name;
        StatusInputs inputs;
        bool running;
        std::int64_t now;
        const char* expected;
    };
    // The expected texts are compared byte for byte, so key order, indentation and the newline at
    // the end are part of the format. The counters go in as replaced, connection_lost and come out
    // sorted by name.
    const Case cases[] = {
        {"refused with replaced, at stop", refused_replaced(dir_ / "vip"), false, 1700000100,
         R"json({
  "schema": 1,
  "state": "refused",
  "reason": "replaced",
  "display": "refused(replaced)",
  "since": 1700000000,
  "updated": 1700000100,
  "session": "vs-42",
  "agent_version": "1.2.54",
  "vipd_version": "0.9.3",
  "pid": 4242,
  "process": "stopped",
  "retry_after": null,
  "next_retry_at": 1700001800,
  "detail": null,
  "install_id": "dev-1",
  "layout": "telbon",
  "container": true,
  "counters": {
    "connection_lost": 2,
    "replaced": 1
  },
  "last_transition": {
    "from": "active",
    "to": "refused(replaced)",
    "cause": "failed",
    "at": 1700000000
  },
  "duties": {
    "bridge": "retry_hourly",
    "vipd": "stop",
    "host": "hello_only",
    "presence": "best_effort",
    "update": true,
    "trust": false
  }
}
)json"},
        {"unpaired initial state", unpaired_at_start(), true, 1700000000,
         R"json({
  "schema": 1,
  "state": "unpaired",
  "reason": "identity_missing",
  "display": "unpaired(identity_missing)",
  "since": 1700000000,
  "updated": 1700000000,
  "session": null,
  "agent_version": "1.2.54",
  "vipd_version": null,
  "pid": 7,
  "process": "running",
  "retry_after": null,
  "next_retry_at": null,
  "detail": "identity: deviceuuid.txt: entity not found",
  "install_id": null,
  "layout": "linux_user",
  "container": false,
  "counters": {
    "identity_missing": 1
  },
  "last_transition": {
    "from": null,
    "to": "unpaired(identity_missing)",
    "cause": "start",
    "at": 1700000000
  },
  "duties": {
    "bridge": "none",
    "vipd": "stop",
    "host": "off",
    "presence": "off",
    "update": true,
    "trust": false
  }
}
)json"},
    };
    for (const auto& c : cases) {
        std::int64_t last_write = 0;
        // Both cases write to the same folder, so the second one also shows that an existing file
        // is replaced whole.
        write_agent_status(state_dir_, c.inputs, c.running, c.now, last_write);
        EXPECT_EQ(slurp(status_file_path(state_dir_)), c.expected) << c.name;
        EXPECT_EQ(last_write, c.now) << c.name;
    }
    // The temporary file must have been moved to the final name, not copied and left.
    EXPECT_FALSE(fs::exists(state_dir_ / "status.json.tmp"));
}

TEST_F(StatusFileTest, ActiveAndOfflineFields) {
    StatusInputs in = refused_replaced(dir_ / "vip");
    in.state = "active";
    in.reason.reset();
    in.display = "active";
    in.retry_delay.reset();
    in.session = "sess-A";  // the loop's own key wins over the supervisor's

    auto active = to_json(build_status_record(in, true, 1700000005));
    // Asked before the value is looked at: a missing reason has to be written as null, not left
    // out of the object.
    ASSERT_TRUE(active.contains("reason"));
    EXPECT_TRUE(active["reason"].is_null());
    EXPECT_TRUE(active["next_retry_at"].is_null());
    EXPECT_TRUE(active["retry_after"].is_null());
    EXPECT_EQ(active["session"], "sess-A");

    // An offline state with the service's hint; the sum sticks at the largest value.
    in.state = "offline";
    in.reason = "retry_later";
    in.retry_hint = 900;
    in.retry_delay = 900;
    // Only 10 below the largest value, so adding the delay of 900 would overflow. The expected
    // result is the maximum itself, not a wrapped negative time.
    in.since = std::numeric_limits<std::int64_t>::max() - 10;
    auto offline = build_status_record(in, true, 1700000005);
    // The hint from the service goes out as retry_after. The earlier refused case had a delay
    // without a hint and showed null there.
    EXPECT_EQ(offline.retry_after, 900u);
    EXPECT_EQ(offline.next_retry_at, std::numeric_limits<std::int64_t>::max());
}

// Starts one step earlier than the other tests: state, reason and counters come from a
// ConnectionState, and status_inputs_for must derive the display text, the duties and the retry
// delay from them.
TEST_F(StatusFileTest, InputsFromTheConnectionState) {
    ConnectionState cs;
    cs.state = ConnectionStateKind::Refused;
    cs.reason = ConnectionReason::Replaced;
    cs.since = 1700000000;
    cs.counters = {{"replaced", 1}};
    cs.last_transition = {"active", "refused(replaced)", "failed", 1700000000};

    StatusInputs in = status_inputs_for(cs);
    EXPECT_EQ(in.state, "refused");
    EXPECT_EQ(in.reason, "replaced");
    EXPECT_EQ(in.display, "refused(replaced)");
    EXPECT_EQ(in.duties.host, "hello_only");
    EXPECT_FALSE(in.duties.trust);
    auto refused = build_status_record(in, true, 1700000001);
    // The test sets no delay on cs. The 1800 seconds follow from the refused state with reason
    // replaced.
    EXPECT_EQ(refused.next_retry_at, 1700000000 + 1800);
    EXPECT_EQ(refused.counters, cs.counters);
    EXPECT_EQ(refused.last_transition.from, "active");

    // Only state and reason change. The old since is kept, yet no next retry may be computed from
    // it, because an active connection has no delay.
    cs.state = ConnectionStateKind::Active;
    cs.reason = ConnectionReason::None;
    auto active = to_json(build_status_record(status_inputs_for(cs), true, 1700000001));
    EXPECT_TRUE(active["reason"].is_null());
    EXPECT_EQ(active["display"], "active");
    EXPECT_TRUE(active["next_retry_at"].is_null());
    EXPECT_EQ(active["duties"]["bridge"], "connected");
}

TEST_F(StatusFileTest, VipdVersionFile) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        std::optional<std::string> expected;
    };
    // The length limit is tried on both sides: "1.2.3-" is 6 bytes, so 34 more make 40, which is
    // accepted, and 35 make 41, which is not. The 5000 spaces before 1.4.2 would leave a valid
    // version after trimming, so that case shows the file's own size is limited as well. At least
    // two numbers joined by a dot are needed, and whatever else the file holds gives no version
    // instead of being copied into the status.
    const Case cases[] = {
        {"trimmed", std::string("\t1.4.2 \r\n"), "1.4.2"},
        {"two numbers", std::string("0.9"), "0.9"},
        {"pre-release and build", std::string("v1.2.3-rc.1+7"), "v1.2.3-rc.1+7"},
        {"40 bytes", "1.2.3-" + std::string(34, 'a'), "1.2.3-" + std::string(34, 'a')},
        {"41 bytes", "1.2.3-" + std::string(35, 'a'), std::nullopt},
        {"a token", std::string("3f9c2b7e01d84a6f9e5c3b2a1d0f8e7c"), std::nullopt},
        {"one number", std::string("7"), std::nullopt},
        {"words after it", std::string("1.4.2 beta"), std::nullopt},
        {"a dot at the end", std::string("1.4."), std::nullopt},
        {"a bare tail mark", std::string("1.4-"), std::nullopt},
        {"longer than any version file", std::string(5000, ' ') + "1.4.2", std::nullopt},
        {"only white space", std::string(" \n\t "), std::nullopt},
        {"empty", std::string(""), std::nullopt},
        {"not text", std::string("1.\xff\xfe"), std::nullopt},
        {"missing", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        fs::path vip = dir_ / "vip-case";
        // Cleared for each case, so that "missing" does not find the file of the case before.
        fs::remove_all(vip);
        if (c.content) put(vip / "bin" / "tel-vipd.version", *c.content);
        EXPECT_EQ(read_vipd_version(vip), c.expected) << c.name;
    }
}

// A root agent over a user's home reads the version file there as the home's
// owner: whatever the user plants at the name gives only what the user could
// read, and nothing waits on it. A home of root's reads by name as before.
TEST_F(StatusFileTest, AsRootTheVersionFileInAUsersHomeIsReadAsItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "a home of another user needs root";
    constexpr uid_t kUser = 65533;
    // Mode 0711 lets the user pass through to home without listing the folder. Were it closed, the
    // user's own file could not be reached either and the first case would fail.
    ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);  // as /home: the owner may pass
    const fs::path home = dir_ / "home";
    const fs::path vip = home / "telvoro" / "virtualip";
    const fs::path bin = vip / "bin";
    const fs::path file = bin / "tel-vipd.version";
    const fs::path token = dir_ / "root-token";
    // At 32 bytes this is within the 40-byte limit and would pass as a version, so a read made as
    // root would show up in the result instead of being hidden by the format check.
    put(token, "3.1.4-0123456789abcdef0123456789");  // a version's shape, root's alone
    ASSERT_EQ(::chmod(token.c_str(), 0600), 0);

    struct Case {
        const char* name;
        std::function<void()> plant;
        std::optional<std::string> expected;
    };
    // Each plant runs with an empty bin folder in place. Opening a FIFO without a writer would
    // normally block, so that case would hang if the reader waited. The long file is 3 GiB in size
    // but holds almost no data; its first bytes are a valid version, so it must be refused for its
    // length.
    const Case cases[] = {
        {"the user's own file", [&] { put(file, "1.4.2\n"); }, "1.4.2"},
        {"a link to root's file", [&] { fs::create_symlink(token, file); }, std::nullopt},
        {"a folder of root's on the way", [&] { put(file, "9.9.9"); ::chmod(file.c_str(), 0600); }, std::nullopt},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }, std::nullopt},
        {"a long file", [&] { put(file, "1.4.2"); fs::resize_file(file, std::uintmax_t{3} << 30); }, std::nullopt},
        {"a link at the folder", [&] {
             // The real folder has to go first, since a link cannot be made over an existing name.
             // It is still empty here, so a plain remove is enough.
             fs::remove(bin);
             fs::create_directory_symlink(dir_ / "root-bin", bin);
         }, std::nullopt},
    };
    // Lies outside home, so it stays root's and survives the clearing of home in each round. Its
    // 5.5.5 must not show up through the link.
    fs::create_directories(dir_ / "root-bin");
    put(dir_ / "root-bin" / "tel-vipd.version", "5.5.5");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        fs::create_directories(bin);
        c.plant();
        // The iterator does not enter linked folders and lchown does not follow links, so
        // everything planted becomes the user's while the token and root-bin stay root's.
        for (const auto& entry : fs::recursive_directory_iterator(home)) {
            ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0);
        }
        // The iterator gives what is below home but not home itself. Its owner matters most, as it
        // decides whose rights the read is made with.
        ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
        // The loop above gave this case's folder and file to the user as well, so they are turned
        // back to root here. Comparing as string_view compares the text and not the pointers.
        if (std::string_view(c.name) == "a folder of root's on the way") {
            // A root folder the user renamed into place: only root may enter it.
            ASSERT_EQ(::lchown(bin.c_str(), 0, 0), 0);
            ASSERT_EQ(::lchown(file.c_str(), 0, 0), 0);
            ASSERT_EQ(::chmod(bin.c_str(), 0700), 0);
        }
        EXPECT_EQ(read_vipd_version(vip, home), c.expected);

        // Written where it goes, the status holds no more than that.
        StatusInputs in = unpaired_at_start();
        // The same read goes through the status record, which has to pass home on. Without it the
        // boundary would be lost on the path that ends up in the file.
        in.virtualip_dir = vip;
        in.home = home;
        EXPECT_EQ(build_status_record(in, true, 1).vipd_version, c.expected);
    }

    // No boundary: root's own home reads root's file by name.
    fs::remove_all(home);
    // This home is made anew by root and not handed over. The same kind of file that was refused
    // above, 9.9.9 with mode 0600, is now read.
    fs::create_directories(bin);
    put(file, "9.9.9");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    EXPECT_EQ(read_vipd_version(vip, home), "9.9.9");
}

TEST_F(StatusFileTest, DeletedStateFolderIsCreatedAgain) {
    std::int64_t last_write = 0;
    write_agent_status(state_dir_, unpaired_at_start(), true, 100, last_write);
    fs::remove_all(state_dir_);
    // The folder is gone although an earlier write had made it, so each write has to make it again
    // when needed. The empty log below shows that this does not count as a failure.
    write_agent_status(state_dir_, unpaired_at_start(), false, 200, last_write);
    auto text = read_status_file(state_dir_);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("\"process\": \"stopped\""), std::string::npos);
    EXPECT_EQ(log_text(), "");
}

TEST_F(StatusFileTest, FailedWriteIsLoggedAndKeepsTheOldFile) {
    std::int64_t last_write = 0;
    write_agent_status(state_dir_, unpaired_at_start(), true, 100, last_write);
    const std::string before = slurp(status_file_path(state_dir_));
    // A folder in the temporary file's place makes the next write fail.
    fs::create_directory(state_dir_ / "status.json.tmp");

    write_agent_status(state_dir_, unpaired_at_start(), false, 400, last_write);
    EXPECT_EQ(slurp(status_file_path(state_dir_)), before);
    EXPECT_EQ(last_write, 400u);  // the attempt counts as a write for the 300 s rule
    EXPECT_NE(log_text().find("WARN  status.json not written: Is a directory (os error 21)"), std::string::npos)
        << log_text();

    // A state folder that cannot be made is reported the same way.
    put(dir_ / "plain-file", "x");
    write_agent_status(dir_ / "plain-file" / "state", unpaired_at_start(), true, 500, last_write);
    EXPECT_EQ(last_write, 500u);
}

TEST_F(StatusFileTest, TemporaryFileDoesNotFollowAPlantedLink) {
    const fs::path victim = dir_ / "victim";
    put(victim, "keep");
    fs::create_directories(state_dir_);
    // The link waits at the temporary name. Opening it in the usual way would write the status
    // into victim, and renaming it afterwards would leave status.json as a link; the checks below
    // rule out both.
    fs::create_symlink(victim, state_dir_ / "status.json.tmp");
    std::int64_t last_write = 0;
    write_agent_status(state_dir_, unpaired_at_start(), true, 100, last_write);
    EXPECT_EQ(slurp(victim), "keep");
    EXPECT_NE(slurp(status_file_path(state_dir_)).find("\"process\": \"running\""), std::string::npos);
    EXPECT_FALSE(fs::is_symlink(status_file_path(state_dir_)));
}

TEST_F(StatusFileTest, ReadingForTheStatusCommand) {
    auto missing = read_status_file(state_dir_);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(io_error_words(missing.error().sys_errno), "entity not found");

    // The reader returns the text as it stands. This object has none of the status keys and is
    // still accepted.
    put(status_file_path(state_dir_), "{\"stale\": true}\n");
    EXPECT_EQ(read_status_file(state_dir_).value(), "{\"stale\": true}\n");

    // 0xC3 opens a two-byte UTF-8 character, but 0x28 is no continuation byte. The text is refused
    // with EILSEQ and not passed on.
    put(status_file_path(state_dir_), "\xc3\x28");
    auto not_text = read_status_file(state_dir_);
    ASSERT_FALSE(not_text.has_value());
    EXPECT_EQ(not_text.error().sys_errno, EILSEQ);

    // The file must be removed first, because the folder takes its very name.
    fs::remove(status_file_path(state_dir_));
    fs::create_directory(status_file_path(state_dir_));
    auto folder = read_status_file(state_dir_);
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(io_error_words(folder.error().sys_errno), "is a directory");
}

}  // namespace
}  // namespace telvoro
