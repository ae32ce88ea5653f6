/*
 * Starts real programs, mostly small shell scripts, and checks what the parent learns of them and
 * what they inherit. run_piped feeds input, collects both outputs and waits; spawn_process hands
 * back a child that the test waits for or stops itself. Many checks rest on timing or on /proc, so
 * scripts announce when they are ready and time bounds are kept wide. A program that cannot be
 * started is an error of the call, whereas one that ran and failed is a result with a status.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"

namespace telvoro {
namespace process_test {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;
using namespace std::chrono_literals;

SpawnOptions program(std::string name) {
    SpawnOptions o;
    o.program = std::move(name);
    return o;
}

// The script runs under /bin/sh -c. The arguments leave out the program's own name, which is set
// apart through arg0 when a test needs it.
SpawnOptions shell(std::string script) {
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", std::move(script)};
    return o;
}

void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
    // The temporary stream closes at the end of this statement, so the text is complete before the
    // mode is set. That also matters for scripts: a file still open for writing cannot be
    // executed.
    std::ofstream(path) << text;
    fs::permissions(path, perms);
}

// Reads the child's stdout until `marker` has arrived.
void read_until(int fd, const std::string& marker) {
    // One byte is read at a time so that nothing after the marker is taken from the pipe.
    std::string seen;
    char c;
    while (seen.find(marker) == std::string::npos && ::read(fd, &c, 1) == 1) seen.push_back(c);
    ASSERT_NE(seen.find(marker), std::string::npos);
}

// Whether a process of another parent is gone (or a zombie) within the wait.
bool ends(pid_t pid) {
    // The process is not our child, so it cannot be waited for; its stat file is polled instead.
    // An empty text means that the process is gone.
    const fs::path stat = fmt::format("/proc/{}/stat", pid);
    return testing::wait_until([&] {
        const std::string text = slurp(stat);
        // The program name stands in parentheses and may hold a ")" itself, so the last one is
        // searched. Two characters on, past the blank, is the state letter: "7 (a) b) Z 1" gives
        // "Z".
        const auto close = text.rfind(')');
        return text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z");
    });
}

TEST(Process, ExitCodesAndSignals) {
    struct Case {
        const char* script;
        std::optional<int> code;
        std::optional<int> signal;
    };
    const Case cases[] = {
        {"exit 0", 0, std::nullopt},
        {"exit 3", 3, std::nullopt},
        {"kill -TERM $$", std::nullopt, SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto r = run_piped(shell(c.script));
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(r->status.code, c.code);
        EXPECT_EQ(r->status.signal, c.signal);
        // An empty code, as after a signal, does not equal 0, so the same comparison covers the
        // killed shell.
        EXPECT_EQ(r->status.success(), c.code == 0);
        EXPECT_FALSE(r->timed_out);
    }
}

TEST(Process, InputIsWrittenWhileLargeOutputsDrain) {
    // The child fills stderr before it reads a byte, then echoes its input:
    // both directions must move at once or this deadlocks.
    std::string input(6 << 20, '\0');
    // The pattern repeats every 251 bytes, a prime, so it does not line up with buffers sized in
    // powers of two and a lost or swapped block shows. The first values are 0, 131 and 11, the
    // last from 262 % 251.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 131 % 251);
    auto r = run_piped(shell("head -c 3145728 /dev/zero >&2; cat"), input);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->err.size(), 3145728u);
    // Compared as a plain truth value, so that a failure does not print megabytes of both strings.
    EXPECT_TRUE(r->out == input);
}

TEST(Process, ChildThatStopsReadingDoesNotBreakTheWriter) {
    // The input is far larger than a pipe holds, so the writer is still busy when the child exits.
    // The broken pipe must end the writing without failing the run or losing the output.
    auto r = run_piped(shell("head -c 10 >/dev/null; echo done"), std::string(4 << 20, 'x'));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->out, "done\n");
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
    // The script prints the id of its background sleep and waits. That sleep also holds the output
    // pipe, so killing the shell alone would leave the pipe open for up to 30 seconds; the bound
    // of 10 seconds tells the two apart.
    auto options = shell("sleep 30 & echo $!; wait");
    options.group = ProcessGroup::NewGroup;
    auto start = std::chrono::steady_clock::now();
    auto r = run_piped(options, {}, 300ms);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->status.signal, SIGKILL);

    // The background sleep was in the group, so it is gone too.
    EXPECT_TRUE(ends(std::stoi(r->out)));
}

// A stop kills the child with its group and fails the run, also when the
// child closed its outputs and runs on; one asked for before the run starts
// nothing.
TEST(Process, AStopKillsTheChildWithItsGroup) {
    const TempDir dir("process_stop");
    // With the second prefix both outputs reach their end while the child still runs, so the run
    // must go on heeding the stop after it has nothing left to read.
    for (const std::string_view prefix : {"", "exec >&- 2>&-; "}) {
        SCOPED_TRACE(prefix);
        const fs::path pid_file = dir.path() / "sleeper";
        // The id file of the first pass would otherwise satisfy the wait below before the new
        // sleeper exists.
        fs::remove(pid_file);
        auto options = shell(fmt::format("{}sleep 300 & echo $! > '{}'; wait", prefix, pid_file.string()));
        options.group = ProcessGroup::NewGroup;
        std::stop_source stop;
        std::optional<Result<CaptureResult>> run;
        std::jthread runner([&] { run = run_piped(options, {}, std::nullopt, stop.get_token()); });
        // The closing newline shows that the whole id has been written, not just its first digits.
        ASSERT_TRUE(testing::wait_until([&] { return slurp(pid_file).ends_with('\n'); }));
        stop.request_stop();
        runner.join();
        // Read only after the join, since the runner thread writes this variable.
        ASSERT_FALSE(run->has_value());
        EXPECT_EQ(run->error().sys_errno, ECANCELED);
        EXPECT_TRUE(ends(std::stoi(slurp(pid_file))));

        // The token is already stopped here, and the absent file proves that the script did not
        // even begin.
        const auto late = run_piped(shell(fmt::format("touch '{}'", (dir.path() / "ran").string())), {},
                                    std::nullopt, stop.get_token());
        ASSERT_FALSE(late.has_value());
        EXPECT_EQ(late.error().sys_errno, ECANCELED);
        EXPECT_FALSE(fs::exists(dir.path() / "ran"));
    }
}

TEST(Process, EnvironmentEditsAndPathOfTheChild) {
    const TempDir dir("process_test");
    write_file(dir.path() / "mytool", "#!/bin/sh\necho tool \"$X\"\n", fs::perms(0755));
    write_file(dir.path() / "notexec", "#!/bin/sh\n", fs::perms(0644));

    SpawnOptions o;
    o.program = "mytool";  // found on the child's PATH, not ours
    o.clear_env = true;
    o.set_env = {{"PATH", dir.path().string()}, {"X", "1"}};
    auto r = run_piped(o);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->out, "tool 1\n");

    o.program = "/usr/bin/env";
    // Only the first "=" separates name from value, so a value may hold more of them. The
    // environment is still cleared, so this one line must be the whole output.
    o.set_env = {{"A", "b=c"}};
    r = run_piped(o);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->out, "A=b=c\n");

    ::setenv("PROCESS_TEST_VAR", "present", 1);
    SpawnOptions keep;
    keep.program = "env";
    // An empty value removes an inherited variable, while what is not named passes through, as
    // PATH does here.
    keep.set_env = {{"PROCESS_TEST_VAR", std::nullopt}, {"ADDED", "yes"}};
    r = run_piped(keep);
    ::unsetenv("PROCESS_TEST_VAR");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->out.find("PROCESS_TEST_VAR="), std::string::npos);
    // The newline in front ties the match to the start of a line, so a longer name ending in ADDED
    // would not count.
    EXPECT_NE(r->out.find("\nADDED=yes\n"), std::string::npos);
    EXPECT_NE(r->out.find("PATH="), std::string::npos);

    // A "=" in a name would shift the border between name and value, so the run is refused.
    keep.set_env = {{"A=B", "x"}};
    EXPECT_FALSE(run_piped(keep).has_value());
}

TEST(Process, WorkingFolderAndArgZero) {
    const TempDir dir("process_test");
    // With -c and no further arguments the shell's $0 is the name it was started under, so it
    // shows arg0 while /bin/sh is still what runs.
    auto o = shell("pwd; echo \"$0\"");
    o.arg0 = "custom-name";
    o.cwd = dir.path().string();
    auto r = run_piped(o);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // The temporary path may itself lead through links, so it is resolved before it is compared
    // with the shell's answer.
    EXPECT_EQ(r->out, fs::canonical(dir.path()).string() + "\ncustom-name\n");
}

TEST(Process, ProgramsThatCannotRun) {
    const TempDir dir("process_test");
    write_file(dir.path() / "notexec", "#!/bin/sh\n", fs::perms(0644));
    const std::string notexec = (dir.path() / "notexec").string();
    struct Case {
        SpawnOptions options;
        std::string message;
        int err;
    };
    SpawnOptions bad_folder = shell("true");
    bad_folder.cwd = (dir.path() / "missing").string();
    // The file is on the PATH but not executable, and the answer must be "Permission denied", not
    // "No such file", or the caller would look for the wrong cause.
    SpawnOptions not_on_path;
    not_on_path.program = "notexec";
    not_on_path.set_env = {{"PATH", dir.path().string()}};
    const Case cases[] = {
        {program("/nonexistent/prog"),
         "cannot run /nonexistent/prog: No such file or directory (os error 2)", ENOENT},
        {program("no-such-program-here"),
         "cannot run no-such-program-here: No such file or directory (os error 2)", ENOENT},
        {program(notexec),
         "cannot run " + notexec + ": Permission denied (os error 13)", EACCES},
        {not_on_path, "cannot run notexec: Permission denied (os error 13)", EACCES},
        {bad_folder,
         "cannot run /bin/sh: cannot enter working folder " + *bad_folder.cwd +
             ": No such file or directory (os error 2)",
         ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // These failures must come back from the spawn call itself, with a message and errno, and
        // not as an exit code of a child.
        auto child = spawn_process(c.options);
        ASSERT_FALSE(child.has_value());
        EXPECT_EQ(child.error().message, c.message);
        EXPECT_EQ(child.error().sys_errno, c.err);
    }
}

TEST(Process, OtherDescriptorsAreClosedInTheChild) {
    int plain = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(plain, 0);
    // Gives a copy at 200 or above, without the close-on-exec flag, so that descriptors far above
    // the usual low numbers are covered too.
    int high = ::fcntl(plain, F_DUPFD, 200);
    ASSERT_GE(high, 200);
    // The shell lists its own descriptors.
    auto r = run_piped(shell("ls /proc/$$/fd"));
    ::close(plain);
    ::close(high);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    std::set<std::string> fds;
    std::istringstream lines(r->out);
    for (std::string line; std::getline(lines, line);) fds.insert(line);
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"})) << r->out;
}

// Reads a hexadecimal mask from a status text. A missing line gives all bits set, so a check for 0
// fails instead of passing unnoticed. For "SigIgn" the value starts 8 characters on: the newline,
// six letters and the colon; stoull skips the tab.
std::uint64_t status_mask(const std::string& status, const std::string& name) {
    auto at = status.find("\n" + name + ":");
    if (at == std::string::npos) return ~0ULL;
    return std::stoull(status.substr(at + name.size() + 2), nullptr, 16);
}

TEST(Process, SignalsAreAtTheirDefaultsInTheChild) {
    // The agent ignores SIGPIPE and some threads block signals; neither may
    // reach the programs it starts.
    struct sigaction ignore {}, old_pipe {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

    // cat is started directly, without a shell that could change its own signals first. The
    // parent's settings are restored before the assertions, so a failing one cannot leave them
    // changed for later tests.
    SpawnOptions o;
    o.program = "/bin/cat";
    o.args = {"/proc/self/status"};
    auto r = run_piped(o);

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(status_mask(r->out, "SigIgn"), 0u) << r->out;
    EXPECT_EQ(status_mask(r->out, "SigBlk"), 0u) << r->out;
    // A broken pipe ends the writer quietly (ignored, it would complain).
    auto pipe = run_piped(shell("yes | head -c 1 >/dev/null"));
    ASSERT_TRUE(pipe.has_value());
    EXPECT_EQ(pipe->err, "");
}

TEST(Process, StopEscalatesAfterTheGrace) {
    // An ignored signal stays ignored across exec, so the sleep is deaf to SIGTERM too. "ready" is
    // printed after the trap is set; without waiting for it the signal could arrive too early and
    // end the shell.
    auto stubborn = shell("trap '' TERM; echo ready; exec sleep 30");
    stubborn.out = StreamPipe{};
    stubborn.group = ProcessGroup::NewGroup;
    auto child = spawn_process(stubborn);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    read_until(child->stdout_fd(), "ready");

    auto running = child->wait_for(50ms);
    ASSERT_TRUE(running.has_value());
    // The outer result says that waiting worked, the inner one is empty because the child still
    // runs.
    EXPECT_FALSE(running->has_value());

    auto start = std::chrono::steady_clock::now();
    auto stopped = child->stop(SIGTERM, 300ms);
    ASSERT_TRUE(stopped.has_value()) << stopped.error().message;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(stopped->signal, SIGKILL);

    // A child that obeys ends with the first signal, long before the grace.
    auto polite = spawn_process(shell("exec sleep 30"));
    ASSERT_TRUE(polite.has_value());
    start = std::chrono::steady_clock::now();
    stopped = polite->stop(SIGTERM, 20s);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->signal, SIGTERM);
    // The grace is 20 seconds, so staying below 10 shows that stop returns when the child ends and
    // does not sit out the grace.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // Later calls answer from what is known.
    EXPECT_EQ(polite->wait()->signal, SIGTERM);
}

TEST(Process, StreamsToFilesAndTheNullDevice) {
    const TempDir dir("process_test");
    const std::string log = (dir.path() / "out.log").string();
    write_file(log, "old contents that must go\n", fs::perms(0644));
    write_file(dir.path() / "in.txt", "from file\n", fs::perms(0644));

    auto o = shell("cat; echo err >&2; echo last");
    o.in = StreamFile{(dir.path() / "in.txt").string()};
    // Both outputs name one file, and false means that the old contents go. The expected text
    // appears only if the two streams do not write over each other.
    o.out = StreamFile{log, false};
    o.err = StreamFile{log, false};
    auto child = spawn_process(o);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    // There is no pipe to read from when the output goes to a file, which is shown by -1.
    EXPECT_EQ(child->stdout_fd(), -1);
    ASSERT_TRUE(child->wait().has_value());
    EXPECT_EQ(slurp(log), "from file\nerr\nlast\n");

    // The null device ends cat at once and swallows "err", so appending adds just one more "last"
    // to the file.
    o.in = StreamNull{};
    o.out = StreamFile{log, true};
    o.err = StreamNull{};
    child = spawn_process(o);
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(child->wait().has_value());
    EXPECT_EQ(slurp(log), "from file\nerr\nlast\nlast\n");

    o.out = StreamFile{(dir.path() / "no" / "such" / "folder").string()};
    auto missing = spawn_process(o);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().sys_errno, ENOENT);
}

// A descriptor the caller opened and judged is what the child writes to: a
// link put in place of its name afterwards takes nothing, and the descriptor
// stays the caller's.
TEST(Process, AnOpenDescriptorIsTheStreamWhateverItsNameBecomes) {
    const TempDir dir("process_test");
    const fs::path log = dir.path() / "out.log";
    UniqueFd fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    write_file(dir.path() / "victim", "precious\n", fs::perms(0644));
    // The open descriptor follows the file to its new name, while the old name becomes a link to
    // "victim". Opening by name again would write there.
    fs::rename(log, dir.path() / "kept.log");
    fs::create_symlink(dir.path() / "victim", log);

    auto o = shell("echo err >&2");
    o.err = StreamDescriptor{fd.get()};
    auto child = spawn_process(o);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    ASSERT_TRUE(child->wait().has_value());
    EXPECT_EQ(slurp(dir.path() / "kept.log"), "err\n");
    EXPECT_EQ(slurp(dir.path() / "victim"), "precious\n");
    // This call fails on a closed descriptor, so it shows that the spawn left the caller's own
    // open.
    EXPECT_NE(::fcntl(fd.get(), F_GETFD), -1);

    o.err = StreamDescriptor{-1};
    EXPECT_FALSE(spawn_process(o).has_value());
}

}  // namespace process_test
}  // namespace telvoro
