/*
 * Checks a layer that runs the curl program as a child process: settings text is built, handed
 * over on standard input, and the exit status and output come back as an answer or an error. The
 * string functions are tested on tables of inputs. The calls for post, get and download take a
 * runner, so some tests pass a lambda that returns a ready-made run and start no process. The
 * runner tests start real children, often a small shell script in a temporary directory that
 * leaves files beside itself as evidence of what it received.
 */
#include "service/curl.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.h"
#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;

using testing::put;
using testing::slurp;
using testing::TempDir;

// A process that has ended and waits only for its parent to collect it.
bool zombie(pid_t pid) {
    // The stat line reads "pid (name) state ...", and the name may itself hold spaces or
    // parentheses, so the search runs from the end. The state letter sits two characters past the
    // last ')'.
    const std::string text = slurp(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = text.rfind(')');
    return close != std::string::npos && text.substr(close + 2, 1) == "Z";
}

CurlRun finished(int code, std::string out = {}, std::string err = {}) {
    return CurlRun{ExitStatus{code, std::nullopt}, std::move(out), std::move(err)};
}

TEST(CurlConfig, QuotesEveryValue) {
    struct Case {
        std::string in, out;
    };
    // A value ending in a backslash is the telling case: left single, it would escape the closing
    // quote and run into the next setting. Line breaks become two-character escapes, so a value
    // can't start a setting of its own, while '#', '=' and UTF-8 bytes need no escape inside
    // quotes.
    const Case cases[] = {
        {"plain text", R"("plain text")"},
        {"", R"("")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(C:\dir\)", R"("C:\\dir\\")"},
        {"a\tb", R"("a\tb")"},
        {"a\nb", R"("a\nb")"},
        {"a\rb", R"("a\rb")"},
        {"é # = ' {}", R"("é # = ' {}")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_curl_config_value(c.in), c.out) << c.in;
}

TEST(CurlConfig, PostWritesTheWholeRequestAsSettings) {
    const HeaderList headers{{"apikey", R"(k"\)"}, {"X-Note", "a\tb"}};
    // The body holds both a backslash followed by 'n' and a real line feed at its end. The first
    // comes out as \\n and the second as \n, so curl rebuilds the exact bytes.
    auto config =
        curl_post_json_config("https://svc.test/api/device_self", headers, "{\"a\":\"x\\ny\"}\n");
    ASSERT_TRUE(config) << config.error().message;
    // There is no "fail" here, so an HTTP error still yields its body and status. The write-out
    // setting puts a line feed and the status code after the body, which is the form
    // parse_curl_post_output takes apart.
    EXPECT_EQ(*config, R"cfg(silent
show-error
proto = "=https"
proto-redir = "=https"
connect-timeout = 20
max-time = 30
request = "POST"
url = "https://svc.test/api/device_self"
header = "Content-Type: application/json"
header = "apikey: k\"\\"
header = "X-Note: a\tb"
data-binary = "{\"a\":\"x\\ny\"}\n"
write-out = "\n%{http_code}"
)cfg");
}

TEST(CurlConfig, GetAndDownloadFailOnErrorsAndFollowRedirects) {
    // With "fail", an HTTP error becomes a nonzero exit instead of a body. Since "location"
    // follows redirects, proto-redir is what keeps a redirect from leaving https.
    EXPECT_EQ(curl_get_config("https://dl.test/m.json", 65536), R"cfg(silent
show-error
proto = "=https"
proto-redir = "=https"
connect-timeout = 20
fail
location
max-time = 60
max-filesize = 65536
url = "https://dl.test/m.json"
)cfg");
    // The output path goes through the same quoting as the URL, so quotes and spaces in a
    // directory name survive.
    EXPECT_EQ(curl_download_config("https://dl.test/b", "/tmp/a \"b\"/c", 10), R"cfg(silent
show-error
proto = "=https"
proto-redir = "=https"
connect-timeout = 20
fail
location
max-time = 900
max-filesize = 10
url = "https://dl.test/b"
output = "/tmp/a \"b\"/c"
)cfg");
}

TEST(CurlConfig, HeaderWithAControlCharacterIsRefusedBeforeCurlStarts) {
    int runs = 0;
    // Counts its calls, so a count of zero proves that the refusal came before any run.
    const CurlRunner counting = [&runs](std::string_view) -> Result<CurlRun> {
        ++runs;
        return finished(0, "{}\n200");
    };
    // The length is given for the value with a NUL because building the string from the bare
    // literal would stop at "a".
    const std::string refused[] = {"a\rb", "a\nInjected: 1", std::string("a\0b", 3), "a\x7f",
                                   "\x1b[31m"};
    for (const auto& value : refused) {
        auto answer = curl_post_json("https://svc.test/x", {{"X-Value", value}}, "{}", counting);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message, "curl: header X-Value holds a control character");
    }
    // Header names are held to the same check as values.
    EXPECT_FALSE(curl_post_json("https://svc.test/x", {{"X\nY", "v"}}, "{}", counting));
    EXPECT_EQ(runs, 0);
    // Tab is the one control character shown to pass in a value; the settings text carries it as
    // \t.
    EXPECT_TRUE(curl_post_json("https://svc.test/x", {{"X-Value", "tab\tok"}}, "{}", counting));
    EXPECT_EQ(runs, 1);
}

TEST(CurlOutput, StatusFollowsTheLastLineFeed) {
    struct Case {
        std::string out;
        int status;  // -1: no status
        std::string body;
    };
    // Only the last line feed separates body from status: "line\n\n204" gives the body "line\n"
    // and 204. Blanks around the number are dropped, but a sign, a stray letter, an empty tail or
    // 65536 counts as no status.
    const Case cases[] = {
        {"{\"a\":1}\n200", 200, "{\"a\":1}"},
        {"line\n\n204", 204, "line\n"},
        {"\n403", 403, ""},
        {"body\n 201 \r", 201, "body"},
        {"no line feed", -1, ""},
        {"body\n", -1, ""},
        {"body\n2x0", -1, ""},
        {"body\n-1", -1, ""},
        {"body\n65536", -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        auto answer = parse_curl_post_output(c.out);
        if (c.status < 0) {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().message, "curl: no status");
        } else {
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, c.status);
            EXPECT_EQ(answer->body, c.body);
        }
    }
}

TEST(CurlOutput, ExitErrorNamesCodeAndLastErrorLine) {
    struct Case {
        CurlRun run;
        std::string text;
    };
    // The text comes from the last line of the error output with trailing blanks cut off. An empty
    // output leaves nothing after the colon, an invalid UTF-8 byte turns into U+FFFD, and a status
    // without an exit code is shown as -1.
    const Case cases[] = {
        {finished(22, "", "curl: (22) The requested URL returned error: 404\n"),
         "curl exit 22: curl: (22) The requested URL returned error: 404"},
        {finished(7, "", "warning: first\ncurl: (7) Failed to connect  \r\n"),
         "curl exit 7: curl: (7) Failed to connect"},
        {finished(6), "curl exit 6: "},
        {finished(35, "", "bad \xff byte"), "curl exit 35: bad \xEF\xBF\xBD byte"},
        {CurlRun{ExitStatus{std::nullopt, 9}, "", "killed\n"}, "curl exit -1: killed"},
    };
    for (const auto& c : cases) EXPECT_EQ(curl_exit_error(c.run), c.text);
}

TEST(CurlRunner, FeedsTheConfigurationOnStandardInputAndNeverReadsUserSettings) {
    const TempDir tmp("curl-test");
    const fs::path fake = tmp.path() / "curl";
    // The format '%s|' is repeated for each argument, which makes the argument boundaries visible
    // in the file. The script finds its own directory through $0, so it must be started by its
    // full path.
    put(fake, "#!/bin/sh\n"
                     "printf '%s|' \"$@\" > \"$(dirname \"$0\")/args\"\n"
                     "cat > \"$(dirname \"$0\")/stdin\"\n"
                     "printf 'answer\\n200'\n"
                     "printf 'note\\n' >&2\n");
    fs::permissions(fake, fs::perms::owner_all);
    // Larger than the 65536 bytes a Linux pipe holds by default, so the writer has to go on
    // feeding while the child reads.
    const std::string config = "url = \"https://x.test/\"\n" + std::string(100000, 'a') + "\n";
    auto run = run_curl_config_with(fake.string(), config);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_TRUE(run->status.success());
    EXPECT_EQ(run->out, "answer\n200");
    EXPECT_EQ(run->err, "note\n");
    // curl honours -q only as the first argument; there it skips the user's curlrc. "--config -"
    // reads the settings from standard input, which keeps the URL and headers out of the process
    // list.
    EXPECT_EQ(slurp(tmp.path() / "args"), "-q|--config|-|");
    EXPECT_EQ(slurp(tmp.path() / "stdin"), config);
}

TEST(CurlRunner, ACurlThatStopsReadingFailsOnItsStandardInput) {
    const TempDir tmp("curl-test");
    const fs::path fake = tmp.path() / "curl";
    put(fake, "#!/bin/sh\nexit 0\n");  // reads nothing; a success would hide the lost request
    fs::permissions(fake, fs::perms::owner_all);
    // More than any pipe holds, so the write cannot complete without a reader.
    const std::string config(4 * 1024 * 1024, 'a');
    auto run = run_curl_config_with(fake.string(), config);
    ASSERT_FALSE(run);
    // Writing to a pipe without a reader raises SIGPIPE, which ends a process by default. This
    // message can only be seen if the write reports the error instead.
    EXPECT_EQ(run.error().message, "curl stdin: broken pipe");
}

TEST(CurlRunner, NoStandardInputPipeStopsTheChild) {
    SpawnOptions options;
    options.program = "/bin/sleep";
    options.args = {"30"};
    options.in = StreamNull{};
    options.out = StreamPipe{};
    options.err = StreamPipe{};
    auto child = spawn_process(options);
    ASSERT_TRUE(child) << child.error().message;
    // Kept before the call below, which collects the child.
    const pid_t pid = child->pid();
    auto run = finish_curl_run(*child, "silent\n");
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message, "curl: no stdin");
    // Reaped, not left behind.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    // For a child still running, waitpid with WNOHANG would return 0, and for an ended but
    // uncollected one its pid. ECHILD means neither is left.
    EXPECT_EQ(errno, ECHILD);
}

// A curl waiting on a peer that never answers ends at the runner's stop, and
// whatever it started goes with it; a stopped runner starts no curl at all.
TEST(CurlRunner, AStopEndsTheRunWithWhatCurlStarted) {
    const TempDir tmp("curl-test");
    const fs::path fake = tmp.path() / "curl";
    // Reading standard input to its end lets the request be written in full before the script
    // hangs. The pid goes to a temporary name and is then renamed, so whoever sees "waiting" finds
    // a complete number in it.
    put(fake, "#!/bin/sh\n"
              "cat > /dev/null\n"
              "/bin/sleep 300 &\n"
              "echo $! > \"$(dirname \"$0\")/waiting.tmp\"\n"
              "/bin/mv \"$(dirname \"$0\")/waiting.tmp\" \"$(dirname \"$0\")/waiting\"\n"
              "wait\n");
    fs::permissions(fake, fs::perms::owner_all);
    std::stop_source stop;
    const CurlRunner runner = curl_runner_at(fake.string(), stop.get_token());
    std::optional<Result<CurlAnswer>> answer;
    std::jthread caller([&] { answer = curl_post_json("https://x.test/", {}, "{}", runner); });
    // Stopping only after the marker appears ensures that the script and its sleeper are really
    // running.
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(tmp.path() / "waiting"); }));
    stop.request_stop();
    // The answer is written by the other thread, so it may be read only after this join.
    caller.join();
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error().message, "curl: operation canceled");
    EXPECT_EQ(answer->error().sys_errno, ECANCELED);
    const pid_t sleeper = std::stoi(slurp(tmp.path() / "waiting"));
    // Signal 0 still succeeds on a zombie. The sleeper is not this process's child and can't be
    // collected here, so an ended but uncollected one counts as gone.
    EXPECT_TRUE(testing::wait_until([&] { return ::kill(sleeper, 0) != 0 || zombie(sleeper); }));

    // With the marker removed, its return would show that the script had been started again.
    fs::remove(tmp.path() / "waiting");
    const auto late = curl_get("https://x.test/", 10, runner);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "curl: operation canceled");
    EXPECT_FALSE(fs::exists(tmp.path() / "waiting"));
}

TEST(CurlRunner, MissingProgramIsNamedByItsKind) {
    auto run = run_curl_config_with("/nonexistent/curl", "silent\n");
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message, "curl: entity not found");
}

TEST(CurlRunner, PicksARootOwnedCurlThatOthersCannotWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own and give away the candidates";
    const TempDir tmp("curl-test");
    const auto make = [&](const char* name, uid_t owner, fs::perms mode) {
        const fs::path path = tmp.path() / name;
        put(path, "#!/bin/sh\n");
        EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
        fs::permissions(path, mode);
        return path;
    };
    using fs::perms;
    const auto good = make("good", 0, perms::owner_all | perms::group_read | perms::others_read);
    const auto group_writable = make("group-writable", 0, perms::owner_all | perms::group_write);
    const auto others_writable = make("others-writable", 0, perms::owner_all | perms::others_write);
    const auto not_root = make("not-root", 65534, perms::owner_all);
    const fs::path link = tmp.path() / "link";
    fs::create_symlink(good, link);

    const TempDir logs("curl-test");
    LogSettings settings;
    settings.file = (logs.path() / "agent.log").string();
    set_log_settings(settings);

    bool warned = false;
    // The acceptable file comes last, so getting it back shows that the missing, writable and
    // foreign-owned ones before it were passed over.
    const fs::path skip_to_good[] = {tmp.path() / "missing", group_writable, others_writable,
                                     not_root, good};
    EXPECT_EQ(find_system_curl_among(skip_to_good, warned), good.string());
    const fs::path through_link[] = {link};
    // A symlink's own mode on Linux reads as writable by everyone, yet this one is accepted, and
    // the path returned is the link, not its target.
    EXPECT_EQ(find_system_curl_among(through_link, warned), link.string());
    EXPECT_FALSE(warned);

    const fs::path none[] = {group_writable, not_root, tmp.path() / "missing"};
    // With no candidate left, the bare name is returned for a lookup on PATH. The flag carries
    // over between the two calls, so the second adds no warning to the log.
    EXPECT_EQ(find_system_curl_among(none, warned), "curl");
    EXPECT_EQ(find_system_curl_among(none, warned), "curl");
    EXPECT_TRUE(warned);
    reset_log_settings();

    const std::string log = slurp(logs.path() / "agent.log");
    const std::string warning = "curl: no root-owned system curl found - using the one on PATH";
    const auto first = log.find(warning);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << "warned twice:\n" << log;
}

TEST(CurlGet, LimitsAndErrors) {
    // Ignores its settings and so the max-filesize in them, which shows that curl_get also
    // measures the answer: ten bytes pass a limit of 10 and fail a limit of 9.
    const CurlRunner big = [](std::string_view) -> Result<CurlRun> {
        return finished(0, "0123456789");
    };
    EXPECT_EQ(*curl_get("https://x.test/", 10, big), "0123456789");
    auto too_large = curl_get("https://x.test/", 9, big);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().message, "answer too large");

    const CurlRunner not_found = [](std::string_view) -> Result<CurlRun> {
        return finished(22, "", "curl: (22) The requested URL returned error: 404\n");
    };
    auto failed = curl_get("https://x.test/", 9, not_found);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message,
              "curl exit 22: curl: (22) The requested URL returned error: 404");
}

TEST(CurlDownload, NeverLeavesAPartialFile) {
    const TempDir tmp("curl-test");
    const fs::path target = tmp.path() / "blob";
    put(target, "old content");
    // Starts as true so that only a runner that was called and found no file can clear it.
    bool saw_old_file = true;
    const auto writing_then_exiting = [&](int code) {
        // The code is captured by value because the outer lambda's parameter is gone by the time
        // the runner is called.
        return [&, code](std::string_view) -> Result<CurlRun> {
            saw_old_file = fs::exists(target);
            put(target, "partial");
            return finished(code, "", "curl: (56) Failure when receiving data from the peer\n");
        };
    };
    auto failed = curl_download("https://x.test/b", target, 100, writing_then_exiting(56));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message,
              "curl exit 56: curl: (56) Failure when receiving data from the peer");
    EXPECT_FALSE(saw_old_file) << "the old target is removed before the transfer";
    EXPECT_FALSE(fs::exists(target));

    // The same bytes are kept this time: the exit code decides whether the file stays, not its
    // content.
    ASSERT_TRUE(curl_download("https://x.test/b", target, 100, writing_then_exiting(0)));
    EXPECT_EQ(slurp(target), "partial");

    // Returns an error in place of a run, after writing to the target, so cleanup has to cover
    // that path as well as a nonzero exit.
    const CurlRunner cannot_start = [&](std::string_view) -> Result<CurlRun> {
        put(target, "x");
        return fail("curl: entity not found");
    };
    EXPECT_FALSE(curl_download("https://x.test/b", target, 100, cannot_start));
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace telvoro
