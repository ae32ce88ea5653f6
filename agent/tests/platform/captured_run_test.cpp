/*
 * Runs small shell scripts through run_group_by_lines and checks what the returned CapturedRun
 * says about how they ended and what they wrote. Scripts come from shell(), and lines are gathered
 * by a sink while the run is still going, which also lets a test learn a child's pid before the
 * run is over. Tests that stop a run keep it on a second thread, wait for that pid, request the
 * stop and join before they read the result. Processes and reader threads left behind are looked
 * up in /proc.
 */
#include "platform/captured_run.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"

namespace telvoro {
namespace captured_run_test {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

SpawnOptions shell(std::string script) {
    SpawnOptions command;
    command.program = "/bin/sh";
    command.args = {"-c", std::move(script)};
    return command;
}

// The sink holds a pointer to this object, so the object must outlive the run it is given to. The
// mutex is there because lines may arrive on another thread than the one that reads them.
struct CollectedLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    LineSink sink() {
        return std::make_shared<const std::function<void(const std::string&)>>([this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        });
    }
};

TEST(CapturedRun, MissingProgramReportsTheKindOfFailure) {
    SpawnOptions command;
    command.program = "/nonexistent/tool";
    const CapturedRun run = run_group_by_lines(command, 5s);
    EXPECT_EQ(run.error, "entity not found");
    EXPECT_FALSE(run.exited);
    EXPECT_FALSE(run.timed_out);
    EXPECT_TRUE(run.stdout_text.empty());
    EXPECT_TRUE(run.stderr_text.empty());
}

TEST(CapturedRun, ExitStatusAndSignalAndBothStreams) {
    const CapturedRun exited = run_group_by_lines(shell("echo out; echo err >&2; exit 3"), 5s);
    EXPECT_FALSE(exited.error);
    EXPECT_TRUE(exited.exited);
    EXPECT_EQ(exited.code, 3);
    EXPECT_EQ(exited.stdout_text, "out\n");
    EXPECT_EQ(exited.stderr_text, "err\n");

    // Death by a signal is told apart from an exit and from the time limit: both flags stay false.
    const CapturedRun killed = run_group_by_lines(shell("kill -9 $$"), 5s);
    EXPECT_FALSE(killed.exited);
    EXPECT_FALSE(killed.timed_out);
}

TEST(CapturedRun, LimitKillsTheWholeGroup) {
    // The background sleep keeps the pipes open: only killing the group ends the
    // run before the collection deadline.
    const auto started = SteadyClock::now();
    const CapturedRun run = run_group_by_lines(shell("echo before; sleep 30 & sleep 30"), 1s);
    const auto took = SteadyClock::now() - started;
    EXPECT_TRUE(run.timed_out);
    EXPECT_FALSE(run.exited);
    EXPECT_EQ(run.stdout_text, "before\n");
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 3s);
}

// Each line is 31 characters and a line end, and 98304 times 32 bytes make 3 MiB, well past what
// is kept.
TEST(CapturedRun, LongOutputIsCutWhileTheSinkSeesEveryLine) {
    CollectedLines lines;
    // 3 MiB of 32-byte lines.
    const CapturedRun run = run_group_by_lines(
        shell("i=0; line=0123456789abcdefghijklmnopqrstu; while [ $i -lt 98304 ]; do echo $line; i=$((i+1)); done"),
        20s, lines.sink());
    ASSERT_TRUE(run.exited);
    EXPECT_GT(run.stdout_text.size(), kMaxCapturedStreamBytes);
    // The line that crosses the limit is still kept whole, so the text may exceed it by one line
    // of 32 bytes at most.
    EXPECT_LE(run.stdout_text.size(), kMaxCapturedStreamBytes + 32);
    EXPECT_EQ(run.stdout_text.size() % 32, 0U);  // whole lines only
    std::lock_guard lock(lines.mutex);
    EXPECT_EQ(lines.lines.size(), 98304U);
}

// Whether a process of another parent is gone (or a zombie) within the wait.
bool ends(pid_t pid) {
    const std::filesystem::path stat = fmt::format("/proc/{}/stat", pid);
    return testing::wait_until([&] {
        const std::string text = testing::slurp(stat);
        // The state follows the program's name, which stands in brackets and may hold brackets
        // itself, hence the search from the end. In "41 (sleep) Z 1" the state is two characters
        // after the last bracket. An empty text means the process is gone.
        const auto close = text.rfind(')');
        return text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z");
    });
}

// A stop kills the program with its whole group at once and nothing is
// waited for after it; one asked for first starts nothing.
TEST(CapturedRun, AStopKillsTheWholeGroup) {
    std::stop_source stop;
    CollectedLines lines;
    std::promise<pid_t> child;
    auto sink = std::make_shared<const std::function<void(const std::string&)>>(
        [&child, &lines](const std::string& line) {
            (*lines.sink())(line);
            // A promise can be set only once, so the script must print just one such line.
            if (line.starts_with("child ")) child.set_value(std::stoi(line.substr(6)));
        });
    std::optional<CapturedRun> run;
    // The shell's wait keeps the run going, and 600 s is far beyond the test's own waits, so it is
    // the stop that ends it. The thread is declared after all that its lambda uses, so it is
    // joined before they are destroyed.
    std::jthread runner(
        [&] { run = run_group_by_lines(shell("sleep 300 & echo child $!; wait"), 600s, sink, stop.get_token()); });
    auto pid = child.get_future();
    ASSERT_EQ(pid.wait_for(30s), std::future_status::ready);
    stop.request_stop();
    runner.join();
    EXPECT_TRUE(run->stopped);
    EXPECT_FALSE(run->timed_out);
    EXPECT_FALSE(run->exited);
    EXPECT_FALSE(run->error);
    EXPECT_TRUE(ends(pid.get())) << "the background sleep went with its group";

    // The token is already stopped here. Unlike the run stopped midway, which has no error, this
    // one reports the cancellation as its error.
    const CapturedRun late = run_group_by_lines(shell("echo ran"), 5s, lines.sink(), stop.get_token());
    EXPECT_TRUE(late.stopped);
    EXPECT_EQ(late.error, "operation canceled");
    std::lock_guard lock(lines.mutex);
    EXPECT_EQ(std::ranges::count(lines.lines, std::string("ran")), 0);
}

// What is left of a run's readers in this process.
int reader_threads() {
    int count = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        // The name is compared with the line end that /proc puts after it. If the folder can't be
        // listed, the loop has no entries and the count is 0.
        count += testing::slurp(task.path() / "comm") == "automation-exec\n" ? 1 : 0;
    }
    return count;
}

// A program of another session keeps the pipes open past the run: the run
// still ends, after the collection deadline or at once at a stop, and leaves
// no reader behind.
TEST(CapturedRun, APipeHeldOpenByAnEscapedProgramLeavesNoReaderBehind) {
    struct Case {
        const char* name;
        std::string script;
        bool stop;
    };
    // setsid moves the program out of the run's group, so killing the group does not reach it. The
    // exec keeps the pid that was just printed, so that pid is the one of the sleep holding the
    // pipes.
    const std::string escape = "setsid sh -c 'echo pid $$; exec sleep 120' &";
    // Without the wait the shell ends at once and only the pipes stay open; with it the shell is
    // still running when the stop comes.
    for (const Case& c : {Case{"the program ended", escape, false}, Case{"a stop", escape + " wait", true}}) {
        SCOPED_TRACE(c.name);
        std::stop_source stop;
        std::promise<pid_t> escaped;
        auto sink = std::make_shared<const std::function<void(const std::string&)>>([&](const std::string& line) {
            if (line.starts_with("pid ")) escaped.set_value(std::stoi(line.substr(4)));
        });
        std::optional<CapturedRun> run;
        SteadyClock::time_point asked;
        std::jthread runner([&] { run = run_group_by_lines(shell(c.script), 600s, sink, stop.get_token()); });
        auto escaped_pid = escaped.get_future();
        ASSERT_EQ(escaped_pid.wait_for(30s), std::future_status::ready);
        const pid_t pid = escaped_pid.get();
        if (c.stop) {
            asked = SteadyClock::now();
            stop.request_stop();
        }
        runner.join();
        if (c.stop) {
            EXPECT_LT(SteadyClock::now() - asked, 1s);
        }
        EXPECT_EQ(run->stopped, c.stop);
        // Checked before the escaped program is killed: its death would close the pipes and let a
        // leftover reader end by itself.
        EXPECT_EQ(reader_threads(), 0);
        ::kill(pid, SIGKILL);
        EXPECT_TRUE(ends(pid));
    }
}

TEST(CapturedRun, SinkGetsLinesWithoutLineEndsAndTheTextStaysAsWritten) {
    CollectedLines lines;
    // The shell's printf turns this into a, CR, LF, b and the byte 0xFF. That byte is no valid
    // UTF-8 and becomes U+FFFD in both places, the CR is dropped for the sink only, and the last
    // line reaches the sink although no line end follows it.
    const CapturedRun run = run_group_by_lines(shell("printf 'a\\r\\nb\\377'"), 5s, lines.sink());
    EXPECT_EQ(run.stdout_text, "a\r\nb\xEF\xBF\xBD");
    std::lock_guard lock(lines.mutex);
    EXPECT_EQ(lines.lines, (std::vector<std::string>{"a", "b\xEF\xBF\xBD"}));
}

}  // namespace captured_run_test
}  // namespace telvoro
