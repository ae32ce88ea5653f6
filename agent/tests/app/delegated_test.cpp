/*
 * Checks what the delegated commands rest on: reading a hold spec from JSON, the options of the
 * desktop host and of automation-serve, the helper's token file, and the start of a detached
 * holder. The readers are run over tables of bad input and matched against their error texts. The
 * holder tests fork for real: a holder function runs in the child, writes its ready line to the
 * descriptor it is given and ends with an exit code of its own, while the parent gets the answer
 * and must collect the child. Globals carry the test's state into the child, so they are set
 * before the start.
 */
#include "app/delegated_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/temp_dir.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// ---------------------------------------------------------------- hold

TEST(HoldSpecReading, TakesEveryMemberAndIgnoresUnknownOnes) {
    // "future" and "label2" are unknown names, one with nested content and one that merely begins
    // like a known member; neither may disturb the rest. The rows value 65535 is the largest one
    // taken, as 65536 is refused in the next test.
    const auto hold = parse_hold_spec(R"({
        "program": "/bin/claude", "args": ["-p", "x"], "cwd": "/w", "env": [["A", "1"]],
        "cols": 120, "rows": 65535, "sessionId": "s1", "cli": "claude", "label": "L",
        "origin": "agent", "startedBy": "u", "bypass": true, "claudeSessionId": "c",
        "dir": "/d", "future": {"any": [1]}, "label2": null})");
    ASSERT_TRUE(hold) << hold.error().message;
    EXPECT_EQ(hold->program, "/bin/claude");
    EXPECT_EQ(hold->args, (std::vector<std::string>{"-p", "x"}));
    EXPECT_EQ(hold->cwd, "/w");
    EXPECT_EQ(hold->env, (std::vector<EnvPair>{{"A", "1"}}));
    EXPECT_EQ(hold->cols, 120);
    EXPECT_EQ(hold->rows, 65535);
    EXPECT_EQ(hold->session_id, "s1");
    EXPECT_EQ(hold->cli, "claude");
    EXPECT_EQ(hold->label, "L");
    EXPECT_EQ(hold->origin, "agent");
    EXPECT_EQ(hold->started_by, "u");
    EXPECT_EQ(hold->bypass, true);
    EXPECT_EQ(hold->claude_session_id, "c");
    EXPECT_EQ(hold->dir, "/d");

    // A null member reads the same as one left out, and no member is required.
    const auto empty = parse_hold_spec(R"({"program": null})");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->program);
    EXPECT_FALSE(empty->cols);
}

TEST(HoldSpecReading, RefusesWhatIsNotASpec) {
    struct Case {
        std::string text;
        std::string error_part;
    };
    // A repeated key is an error, so neither value wins silently. Sizes must be whole numbers from
    // 0 to 65535 or they are refused, not rounded or cut, and text after the closing brace fails
    // the whole spec.
    const std::vector<Case> cases = {
        {"", "line 1, column"},
        {"{\"program\": \"a\",\n\"program\": \"b\"}", "duplicate key \"program\""},
        {"{\"program\": 1}", "member \"program\""},
        {"{\"args\": [\"a\", 2]}", "member \"args\""},
        {"{\"env\": [[\"A\", 1]]}", "member \"env\""},
        {"{\"cols\": 65536}", "member \"cols\""},
        {"{\"rows\": -1}", "member \"rows\""},
        {"{\"cols\": 80.5}", "member \"cols\""},
        {"{\"bypass\": \"yes\"}", "member \"bypass\""},
        {"[]", "not a JSON object"},
        {"{} {}", "line 1, column"},
    };
    for (const Case& c : cases) {
        const auto hold = parse_hold_spec(c.text);
        ASSERT_FALSE(hold) << c.text;
        // Only a part is matched, since the full message may say more, such as the exact column.
        EXPECT_NE(hold.error().message.find(c.error_part), std::string::npos)
            << c.text << " -> " << hold.error().message;
    }
}

// ---------------------------------------------------------------- options

TEST(DesktopHostOptions, ReadLeftToRightWithTheLastValueWinning) {
    // The port is first 1200 and then replaced by 65535. The two arguments a system launch may
    // add, --autostarted and -psn_, are accepted between the others.
    auto settings = parse_desktop_host_options(
        {"--port", "1200", "--bind", "::1", "--autostarted", "-psn_0_123", "--home", "/Users/a",
         "--no-login-item", "--port", "65535"});
    ASSERT_TRUE(settings) << settings.error().message;
    EXPECT_EQ(settings->port, 65535);
    EXPECT_EQ(settings->bind, "::1");
    EXPECT_EQ(settings->home, "/Users/a");
    EXPECT_FALSE(settings->login_item);

    auto defaults = parse_desktop_host_options({});
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->port, 1177);
    EXPECT_EQ(defaults->bind, "127.0.0.1");
    EXPECT_FALSE(defaults->home);
    EXPECT_TRUE(defaults->login_item);
}

TEST(DelegatedOptions, NameTheirFault) {
    struct Case {
        bool desktop;  // else automation-serve
        ArgList args;
        std::string error;
    };
    // The port rows sit just outside 1 to 65535, and "+80" would pass a number reader that allows
    // a sign. The bind value must be a literal address: a host name is refused, and so are the
    // brackets that belong to the URL form of an IPv6 address.
    const std::vector<Case> cases = {
        {true, {"--port", "0"}, "--port 0 is not a port"},
        {true, {"--port", "65536"}, "--port 65536 is not a port"},
        {true, {"--port", "+80"}, "--port +80 is not a port"},
        {true, {"--port"}, "--port needs a value"},
        {true, {"--bind", "localhost"}, "--bind localhost is not an address"},
        {true, {"--bind", "[::1]"}, "--bind [::1] is not an address"},
        {true, {"--home", ""}, "--home needs a value"},
        {true, {"--token-file", "t"}, "unknown option --token-file"},
        {false, {}, "--token-file <file> is required"},
        {false, {"--token-file", ""}, "--token-file needs a value"},
        {false, {"--token-file", "t", "--port", "x"}, "--port x is not a port"},
        {false, {"--token-file", "t", "--state-dir"}, "--state-dir needs a value"},
        {false, {"--no-login-item", "--token-file", "t"}, "unknown option --no-login-item"},
    };
    for (const Case& c : cases) {
        // Each row has to be one that fails, as error() is read without asking first whether the
        // parse succeeded.
        const std::string error = c.desktop ? parse_desktop_host_options(c.args).error().message
                                            : parse_automation_serve_options(c.args).error().message;
        EXPECT_EQ(error, c.error) << ::testing::PrintToString(c.args);
    }

    auto options = parse_automation_serve_options(
        {"--home", "/h", "--token-file", "/t1", "--state-dir", "/s", "--token-file", "/t2"});
    ASSERT_TRUE(options) << options.error().message;
    EXPECT_EQ(options->token_file, "/t2");
    // The default differs from the desktop host's 1177.
    EXPECT_EQ(options->port, 1179);
    EXPECT_EQ(options->home, "/h");
    EXPECT_EQ(options->state_dir, "/s");
}

// ---------------------------------------------------------------- token file

class TempFolder : public ::testing::Test {
protected:

    // The mode is set after writing, so the umask cannot change it and a read-only mode such as
    // 0400 does not get in the way of the write.
    fs::path file(std::string_view name, std::string_view text, mode_t mode) const {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    // Declared before dir_, which is initialised from it.
    TempDir temp_{"delegated"};
    fs::path dir_ = temp_.path();
};

using HelperTokenFile = TempFolder;

TEST_F(HelperTokenFile, AcceptsAPrivateFileWithALongPrintableToken) {
    const std::string token(32, 'x');
    // The blanks and the newline around the token are dropped. With value_or a refused file shows
    // up as a mismatch with the empty string.
    EXPECT_EQ(read_helper_token_file(file("ok", "  " + token + "\n", 0600)).value_or(""), token);
    // Exactly 32 characters, the shortest length accepted, as the 31 in the next test are refused.
    const std::string symbols = "!~0123456789abcdefABCDEF_-+=/.,;";
    EXPECT_EQ(read_helper_token_file(file("symbols", symbols, 0400)).value_or(""), symbols);
}

TEST_F(HelperTokenFile, RefusesEverythingElse) {
    const std::string token(40, 'k');
    // Opening a fifo for reading normally waits for a writer, and none comes here, so the reader
    // must refuse it without blocking or this test would hang.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir_ / "folder");
    struct Case {
        fs::path path;
        std::string error_part;
    };
    // Each file breaks one rule. "large" is 40 + 480 = 520 bytes and would trim to a good token,
    // so the size of the file itself counts. "utf8" is 30 characters plus a two-byte one, 32 bytes
    // in all, so its length is enough and the non-ASCII bytes are what is refused. "blank" is long
    // enough but has a space in the middle, where trimming does not reach.
    const std::vector<Case> cases = {
        {file("group", token, 0640), "token file: readable by others (must be 0600)"},
        {file("others", token, 0604), "token file: readable by others (must be 0600)"},
        {file("large", token + std::string(480, ' '), 0600), "token file: not a small regular file"},
        {file("short", std::string(31, 'k'), 0600), "token file: not a token"},
        {file("blank", std::string(20, 'k') + " " + std::string(20, 'k'), 0600), "token file: not a token"},
        {file("utf8", std::string(30, 'k') + "\u00e9", 0600), "token file: not a token"},
        {dir_ / "missing", "token file: entity not found"},
        {dir_ / "fifo", "token file: not a small regular file"},
        {dir_ / "folder", "token file: not a small regular file"},
    };
    for (const Case& c : cases) {
        const auto token_read = read_helper_token_file(c.path);
        ASSERT_FALSE(token_read) << c.path;
        EXPECT_NE(token_read.error().message.find(c.error_part), std::string::npos)
            << c.path << " -> " << token_read.error().message;
    }
    // Exactly 512 bytes is still allowed.
    EXPECT_TRUE(read_helper_token_file(file("limit", token + std::string(472, '\n'), 0600)));
}

TEST(RefusingAccountServerTest, NeverAdmits) {
    RefusingAccountServer server;
    const auto answer = server.account_of("any credential");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "automation-serve admits through the Ruzur Azad only");
}

// ---------------------------------------------------------------- the holder

// Set before each fork; the child sees its own copy.
int g_inherited_fd = -1;
std::string g_marker;

// Runs in the child, where a failed assertion could not be reported.
void write_line(int fd, const std::string& line) { (void)!::write(fd, line.data(), line.size()); }

// Compares the device number and not the path or inode, so another node for the same device counts
// as well. st_rdev means something only for device files, hence the check of the file type.
bool is_dev_null(int fd) {
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev &&
           S_ISCHR(a.st_mode);
}

// Reports what the child looks like, then stays until the test lets it go.
int inspecting_holder(const HoldSpec& hold, int ready_fd) {
    // True only for the leader of a session, which the child becomes by starting a session of its
    // own.
    const bool detached = ::getsid(0) == ::getpid();
    const bool on_null = is_dev_null(0) && is_dev_null(1) && is_dev_null(2);
    // F_GETFD fails on a descriptor that is not open, so -1 means the child has closed the
    // inherited one.
    const bool closed = ::fcntl(g_inherited_fd, F_GETFD) == -1;
    // The blanks in front and the text after the newline are there to be dropped: the answer must
    // be the first line alone, trimmed.
    write_line(ready_fd, fmt::format("  {{\"hid\":\"{}\",\"detached\":{},\"null\":{},\"closed\":{}}}\n trailing",
                                     hold.session_id.value_or(""), detached, on_null, closed));
    // No descriptor survives into the child to be told by: the marker file is
    // looked for until it comes, for at most 30 s.
    for (int i = 0; i < 3000 && !fs::exists(g_marker); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // 7 says the marker came, 9 that the wait ran out, so the exit code tells the test which of
    // the two happened.
    return fs::exists(g_marker) ? 7 : 9;
}

int unready_holder(const HoldSpec&, int ready_fd) {
    write_line(ready_fd, "{\"error\":\"no such program\"}\n");
    return 3;
}

// Ends without writing, so the parent has no line to relay.
int silent_holder(const HoldSpec&, int) { return 4; }

// Waits for the child to end and collects it, so it can be called once per child. A child ended by
// a signal gives -1, which no holder here returns.
int exit_code_of(pid_t child) {
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using DetachedHolder = TempFolder;

TEST_F(DetachedHolder, RelaysTheReadyLineWhileTheDetachedHolderRunsOn) {
    g_inherited_fd = ::open("/dev/zero", O_RDONLY);  // not close-on-exec: the child must close it
    // Below 3 it would be one of the standard descriptors, which the child has open on /dev/null,
    // and the check for a closed one would fail.
    ASSERT_GE(g_inherited_fd, 3);
    g_marker = (dir_ / "go").string();
    HoldSpec hold;
    hold.session_id = "s-1";

    // Has to return on the ready line: the child is still waiting for a marker that is created
    // further down, so waiting for its end would cost the full 30 s and give 9.
    const HolderStart start = start_detached_holder(hold, inspecting_holder);
    ::close(g_inherited_fd);
    EXPECT_EQ(start.answer, R"({"hid":"s-1","detached":true,"null":true,"closed":true})");
    EXPECT_EQ(start.exit_code, 0);
    ASSERT_GT(start.child, 0);
    int status = 0;
    // With WNOHANG a result of 0 means the child is still running. It is not collected by this, so
    // the blocking wait below can still get its exit code.
    EXPECT_EQ(::waitpid(start.child, &status, WNOHANG), 0) << "the holder lives on after its answer";

    std::ofstream(g_marker) << "";
    EXPECT_EQ(exit_code_of(start.child), 7);
}

TEST(DetachedHolderAnswers, WithoutHidOrWithoutALineTheStartFails) {
    const HolderStart unready = start_detached_holder(HoldSpec{}, unready_holder);
    EXPECT_EQ(unready.answer, R"({"error":"no such program"})");
    // The start fails with 1 because the line has no "hid"; the 3 below is the child's own exit
    // code, and the two are kept apart.
    EXPECT_EQ(unready.exit_code, 1);
    EXPECT_EQ(exit_code_of(unready.child), 3);

    const HolderStart silent = start_detached_holder(HoldSpec{}, silent_holder);
    // With no line to relay, the start makes up this answer itself, so the caller gets JSON either
    // way.
    EXPECT_EQ(silent.answer, R"({"error":"the holder ended before it was ready"})");
    EXPECT_EQ(silent.exit_code, 1);
    EXPECT_EQ(exit_code_of(silent.child), 4);
}

}  // namespace
}  // namespace telvoro
